// The console window with a real relay core, in a private LAN: widgets,
// buttons and address label, the log view, the PIN prompt and the user list.
#include <QBuffer>
#include <QTest>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QImageWriter>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSettings>
#include <QStyle>

#include <memory>
#include <thread>

#include "hub/core/relay.h"
#include "hub/ui/console_text.h"
#include "hub/ui/console_window.h"
#include "widgets/log_view.h"
#include "hub/ui/viewer_pin.h"
#include "lan.h"
#include "relay.h"
#include "relay_peer.h"
#include "script_client.h"
#include "widgets.h"
#include "wire.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Drives the console window as an operator would and checks what its widgets show. Console opens a
// window on a fresh folder and reaches the relay inside it; tests log to that relay directly or
// connect ScriptClient peers to it. Lines and user changes reach the widgets through the event
// loop, so tests wait for them with the QTRY macros, while effects of a click itself are compared
// at once. PIN prompts block the click that opens them, so a PromptAnswerer has to exist before
// the click. Each test builds its own Console, so nothing carries over.
constexpr int quick = 1000;  // PBKDF2 iterations for PINs the test stores itself

}  // namespace

namespace hub_ui {
// Hands out the relay held inside the window. It stands in the named namespace because the same
// name in an unnamed one would be another type.
struct ConsoleWindowPeer {
    static hub::Relay& relay(ConsoleWindow& w) { return w.relay_; }
};
}  // namespace hub_ui

namespace {

// A console with a relay of its own, in a fresh working folder; the console
// starts the relay.
struct Console {
    // Declared first, so the folder exists before the window is given its path and is removed only
    // after the window is gone.
    QTemporaryDir dir;
    hub_ui::ConsoleWindow window;
    // Refers into `window` and so must be declared after it.
    hub::Relay& relay = hub_ui::ConsoleWindowPeer::relay(window);

    // `keep` bounds the lines the history holds; the test of dropped lines passes a small one.
    // Calling settings() among the initialisers works only because `dir` is already built.
    explicit Console(std::size_t keep = hub::History::default_keep)
        : window({.workdir = dir.path().toStdString(), .history_keep = keep}, settings()) {
        if (!dir.isValid()) qFatal("no working folder for the relay");
        window.open();
    }
    // Stops the relay while the window still exists, then insists that its thread has ended.
    // qFatal ends the whole run, since a thread left over could disturb the tests that follow.
    ~Console() {
        if (relay.running()) relay.stop();
        if (!hub::RelayTestPeer::thread_ended(relay)) qFatal("the relay's thread outlived its stop");
    }
    QString settings() const { return dir.filePath(u"quorvo-hub.ini"_s); }

    // Looks a widget up by its object name, so renaming one in the window breaks the tests that
    // use it.
    template <class W>
    W* find(const QString& name) { return testing_support::child<W>(&window, name); }
    QListWidget* user_list() { return find<QListWidget>("user_list"); }
    QPushButton* start_btn() { return find<QPushButton>("start_btn"); }
    QPushButton* stop_btn() { return find<QPushButton>("stop_btn"); }
    QCheckBox* show_check() { return find<QCheckBox>("show_check"); }
    QLabel* ip_label() { return find<QLabel>("ip_label"); }
    widgets::LogView* chat_box() { return find<widgets::LogView>("chat_box"); }

    QString log_text() { return chat_box()->text(); }
    bool log_at_end() { return chat_box()->at_end(); }
    // What the relay holds, in the clear, as opposed to log_text(), which is what the view shows.
    // The two agree only for lines without a user's words, or in the plain view.
    QStringList history() {
        QStringList out;
        for (const auto& e : relay.history().since(0)) out << QString::fromStdString(hub::plain_line(e));
        return out;
    }
    QStringList list_rows() {
        QStringList out;
        for (int i = 0; i < user_list()->count(); ++i) out << user_list()->item(i)->text();
        return out;
    }
    void click(QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }
};

// A started console with Anna (host 1) and Bruno (host 2) joined.
struct TwoOnline {
    Console c;
    // Runs while the members are being built: the relay must be listening before the two clients
    // below connect. If it does not come up, `started` is false and listed() reports it.
    bool started = [this] {
        c.click(c.start_btn());
        return QTest::qWaitFor([this] { return c.relay.running(); });
    }();
    testing_support::ScriptClient anna{1, lan::hub_ip(), "JOIN|Anna"};
    testing_support::ScriptClient bruno{2, lan::hub_ip(), "JOIN|Bruno"};

    // Both registered and both rows in the list.
    bool listed() {
        // Reads one line from each client first, which shows that the relay has answered both,
        // then waits for the window to catch up.
        return started && anna.line() && bruno.line() && QTest::qWaitFor([this] { return c.list_rows().size() == 2; });
    }
    // Hosts are numbered from 1 and the address list from 0, so host 2 is at index 1.
    QString bruno_row() const { return u"Bruno [%1]"_s.arg(lan::host_ips()[1].c_str()); }
};

// What one modal prompt looked like when it was answered.
struct PromptSeen {
    QString title;
    QString label;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QChar mask;
    bool modal = false;
};

// Answers the modal prompts as the operator would, from a timer while the
// prompt runs: types each answer and presses Enter, or Escape for nothing.
class PromptAnswerer : public QObject {
public:
    // The prompt runs its own event loop inside the click, where the test's next statement cannot
    // run but this timer can. One entry is used per prompt, in order.
    explicit PromptAnswerer(QList<std::optional<QString>> answers) : answers_(std::move(answers)) {
        timer_.setInterval(20);
        connect(&timer_, &QTimer::timeout, this, &PromptAnswerer::poll);
        timer_.start();
    }
    QList<PromptSeen> seen;
    // Answers not used yet; 0 means that each one met a prompt.
    int left() const { return int(answers_.size()); }

private:
    void poll() {
        // Null while no window is modal or when the modal one is not an input dialog; the next
        // tick looks again.
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible() || dialog->property("answered").toBool() || answers_.isEmpty()) return;
        // Marked before the keys are sent, so that a tick arriving before the dialog has closed
        // does not spend the next answer on it. A second prompt is handled when it comes without
        // the mark.
        dialog->setProperty("answered", true);
        auto* edit = dialog->findChild<QLineEdit*>();
        // A failed check here returns from poll() only; it still marks the running test as failed.
        QVERIFY(edit);
        // Recorded before answering, because the keys below close the dialog.
        seen << PromptSeen{dialog->windowTitle(), dialog->labelText(), edit->echoMode(),
                           QChar(edit->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, edit)),
                           dialog->isModal() && QApplication::activeModalWidget() == dialog};
        auto answer = answers_.takeFirst();
        // An empty string is still an answer: nothing is typed and Enter is pressed. Only a
        // missing value presses Escape.
        if (answer) {
            QTest::keyClicks(edit, *answer);
            // Shows that the field took the answer as it is, blanks included, so a refused PIN was
            // refused by the check and not altered on the way.
            QCOMPARE(edit->text(), *answer);
            QTest::keyClick(edit, Qt::Key_Return);
        } else {
            QTest::keyClick(dialog, Qt::Key_Escape);
        }
    }
    QList<std::optional<QString>> answers_;
    QTimer timer_;
};

// A user's public message as the relay logs it.
hub::HistoryEntry said(const std::string& time, const std::string& sender, const std::string& address, const std::string& text) {
    return hub::HistoryEntry({.kind = hub::EntryKind::message, .time = time, .sender = sender, .address = address, .text = text});
}

// Two notices and two messages. masked_log and plain_log below are the same four lines in the two
// views and must change together with these.
void log_lines(hub::Relay& relay) {
    relay.log("SERVER AVVIATO");
    relay.log("IP SERVER: 192.0.2.1:5000");
    relay.log(said("10:15:02", "Utente1", "192.168.1.20", "ciao a tutti"));
    relay.log(said("10:16:05", "Utente2", "192.168.1.21", "città"));
}
// "ciao a tutti" has 12 characters and gets 13 stars; "città" has 5 and gets 6.
const QString masked_log = u"SERVER AVVIATO\nIP SERVER: 192.0.2.1:5000\n"
                           u"10:15:02 - Utente1 [192.168.1.20]: *************\n"
                           u"10:16:05 - Utente2 [192.168.1.21]: ******\n"_s;
const QString plain_log = u"SERVER AVVIATO\nIP SERVER: 192.0.2.1:5000\n"
                          u"10:15:02 - Utente1 [192.168.1.20]: ciao a tutti\n"
                          u"10:16:05 - Utente2 [192.168.1.21]: città\n"_s;

// The name assistive tools are told. Without an interface it is empty, so a comparison fails
// instead of the test crashing.
QString accessible_name(QWidget* w) {
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    return a ? a->text(QAccessible::Name) : QString();
}

}  // namespace

// Each slot is one test, and a slot ending in _data feeds the slot of the same name with rows.
// QTRY_COMPARE runs the event loop until the value fits or time runs out; a plain QCOMPARE
// straight after a click demands that the click has already done it.
class ConsoleWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Skipping in initTestCase() skips the whole class, so outside the private LAN no test
        // opens port 5000.
        if (!lan::inside()) QSKIP("opens sockets: run it through tests/tools/lan-run");
    }

    void opens_with_the_relay_stopped() {
        Console c;
        QCOMPARE(c.window.windowTitle(), u"Quorvo Server"_s);
        QVERIFY(c.window.windowState() & Qt::WindowMaximized);
        QCOMPARE(c.window.palette().color(QPalette::Window), QColor(u"#f0f0f0"_s));
        QCOMPARE(c.find<QWidget>("left_frame")->palette().color(QPalette::Window), QColor(u"#f0f0f0"_s));
        QVERIFY(c.start_btn()->isEnabled());
        QVERIFY(!c.stop_btn()->isEnabled());
        QVERIFY(!c.show_check()->isChecked());
        QCOMPARE(c.ip_label()->text(), u"IP Server: non attivo"_s);
        QCOMPARE(c.log_text(), QString());
        QCOMPARE(c.user_list()->count(), 0);
        QCOMPARE(c.user_list()->frameWidth(), 0);
        QCOMPARE(c.user_list()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(c.user_list()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(c.chat_box()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    }

    void controls_are_named_by_their_text_data() {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("name");
        QTest::newRow("heading") << u"heading"_s << u"Utenti Online"_s;
        QTest::newRow("user list") << u"user_list"_s << u"Utenti Online"_s;
        QTest::newRow("start") << u"start_btn"_s << u"Avvia Server"_s;
        QTest::newRow("stop") << u"stop_btn"_s << u"Stop Server"_s;
        QTest::newRow("check box") << u"show_check"_s << u"Mostra messaggi in chiaro"_s;
        // The label is named by its current text, so its name changes with the address;
        // start_stop_and_restart() checks it again with the relay running.
        QTest::newRow("address") << u"ip_label"_s << u"IP Server: non attivo"_s;
        QTest::newRow("log") << u"chat_box"_s << u"Log"_s;
    }
    void controls_are_named_by_their_text() {
        QFETCH(QString, widget);
        QFETCH(QString, name);
        Console c;
        auto* w = c.find<QWidget>(widget);
        QCOMPARE(accessible_name(w), name);
        // Buttons and labels must also show the name on screen. The list and the log have no such
        // text, so for them both casts give null and only the accessible name counts.
        if (auto* b = qobject_cast<QAbstractButton*>(w)) QCOMPARE(b->text(), name);
        if (auto* l = qobject_cast<QLabel*>(w)) QCOMPARE(l->text(), name);
    }

    // Controls in the order and rows the operator sees them.
    void lays_out_the_controls() {
        Console c;
        c.window.showNormal();  // the offscreen screen is narrower than the log
        c.window.resize(c.window.minimumSize() + QSize(300, 200));
        QVERIFY(QTest::qWaitForWindowExposed(&c.window));
        // The widgets sit in different frames, so their corners are mapped to the window before
        // they are compared.
        auto pos = [&](QWidget* w) { return w->mapTo(&c.window, QPoint(0, 0)); };
        QWidget* heading = c.find<QWidget>("heading");
        QCOMPARE(pos(c.find<QWidget>("left_frame")).x(), 0);
        QVERIFY(pos(heading).y() < pos(c.user_list()).y());
        QVERIFY(pos(c.user_list()).x() + c.user_list()->width() <= pos(c.start_btn()).x());
        QCOMPARE(pos(c.start_btn()).y(), pos(c.stop_btn()).y());
        QCOMPARE(pos(c.stop_btn()).x() - (pos(c.start_btn()).x() + c.start_btn()->width()), 10);
        QCOMPARE(pos(c.show_check()).x() - (pos(c.stop_btn()).x() + c.stop_btn()->width()), 15);
        QVERIFY(pos(c.start_btn()).y() >= 5);
        QVERIFY(pos(c.start_btn()).y() + c.start_btn()->height() + 5 <= pos(c.ip_label()).y());
        QVERIFY(pos(c.ip_label()).y() + c.ip_label()->height() <= pos(c.chat_box()).y());
        // The label and the log are centred in the right frame.
        QWidget* right = c.find<QWidget>("right_frame");
        auto centre_in_right = [&](QWidget* w) { return w->mapTo(right, QPoint(w->width() / 2, 0)).x(); };
        // Halving odd widths drops half a pixel, so a difference of one still counts as centred.
        QVERIFY(qAbs(centre_in_right(c.chat_box()) - right->width() / 2) <= 1);
        QVERIFY(qAbs(centre_in_right(c.ip_label()) - right->width() / 2) <= 1);
    }

    // 35 rows of 35 characters in the list; 32 lines of 125 characters in the log.
    void sizes_boxes_in_characters_and_lines() {
        Console c;
        QVERIFY(QTest::qWaitForWindowExposed(&c.window));
        QListWidget* list = c.user_list();
        // One row more than fits: index 34 must be the last row fully in sight and index 35 must
        // fall outside.
        for (int i = 0; i < 36; ++i) list->addItem(QString(35, u'0'));
        QRect inside = list->viewport()->rect();
        QVERIFY(inside.contains(list->visualItemRect(list->item(34))));
        QVERIFY(!inside.contains(list->visualItemRect(list->item(35))));
        QVERIFY(list->visualItemRect(list->item(0)).width() <= inside.width());
        // With the check above this pins the width from both sides: 35 characters fit and 36 do
        // not.
        QVERIFY(list->fontMetrics().horizontalAdvance(QString(36, u'0')) > inside.width());

        widgets::LogView* box = c.chat_box();
        // The relay takes lines without having been started, so the log can be filled with no
        // network in play.
        for (int i = 0; i < 32; ++i) c.relay.log(std::string(125, '0'));
        QTRY_COMPARE(box->line_count(), std::size_t(32));
        for (std::size_t i = 0; i < 32; ++i) QCOMPARE(box->rows_of(i), 1);
        QCOMPARE(box->verticalScrollBar()->maximum(), 0);  // all 32 lines in view
        // One character past the width makes the line wrap into a second row.
        c.relay.log(std::string(126, '0'));
        QTRY_COMPARE(box->line_count(), std::size_t(33));
        QCOMPARE(box->rows_of(32), 2);
        QCOMPARE(box->verticalScrollBar()->maximum(), 2);  // the 33rd line's two rows push out two lines
    }

    void loads_the_icon_from_the_working_folder_data() {
        QTest::addColumn<QByteArray>("bytes");  // empty: no file at all
        QTest::addColumn<bool>("own_icon");
        QImage image(32, 32, QImage::Format_ARGB32);
        image.fill(Qt::darkGreen);
        // The icon is encoded in memory, so the test needs no image file beside it.
        QBuffer ico;
        ico.open(QIODevice::WriteOnly);
        QVERIFY(QImageWriter(&ico, "ico").write(image));
        QTest::newRow("icon file") << ico.data() << true;
        QTest::newRow("missing") << QByteArray() << false;
        // A file that exists but cannot be decoded must end like a missing one: no icon of its own
        // and a window that works.
        QTest::newRow("unreadable") << QByteArray("not an icon at all") << false;
    }
    void loads_the_icon_from_the_working_folder() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, own_icon);
        QTemporaryDir work;
        if (!bytes.isEmpty()) {
            QFile f(work.filePath(u"icona_server.ico"_s));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        // The icon is looked for in the current directory, which is not the `dir` that Console
        // makes for itself. The old directory is set again once the window is open, so the icon
        // has to be loaded by then.
        QString home = QDir::currentPath();
        QDir::setCurrent(work.path());
        auto c = std::make_unique<Console>();
        QDir::setCurrent(home);
        QPixmap shown = c->window.windowIcon().pixmap(32, 32);
        // The image is one flat colour, so its middle pixel is enough to recognise it. A null
        // pixmap or another colour counts as not its own.
        QCOMPARE(!shown.isNull() && shown.toImage().pixelColor(16, 16) == QColor(Qt::darkGreen), own_icon);
        QVERIFY(c->start_btn()->isEnabled());
    }

    void start_stop_and_restart() {
        Console c;
        c.click(c.start_btn());
        // The buttons change within the click, without waiting for the relay to come up.
        QVERIFY(!c.start_btn()->isEnabled());
        QVERIFY(c.stop_btn()->isEnabled());
        const QString address = u"IP Server: %1:5000"_s.arg(QString::fromStdString(lan::hub_ip()));
        // The address arrives later, once the relay has started, hence the wait.
        QTRY_COMPARE(c.ip_label()->text(), address);
        QCOMPARE(accessible_name(c.ip_label()), address);
        QTRY_COMPARE(c.log_text(), u"SERVER AVVIATO\nIP SERVER: %1:5000\n"_s.arg(QString::fromStdString(lan::hub_ip())));

        c.click(c.stop_btn());
        QVERIFY(c.start_btn()->isEnabled());
        QVERIFY(!c.stop_btn()->isEnabled());
        QCOMPARE(c.ip_label()->text(), address);  // the last address stays
        QTRY_VERIFY(c.log_text().endsWith(u"SERVER FERMATO\n"_s));

        c.click(c.start_btn());
        // Two lines for the start, one for the stop and two for the second start make 5. The view
        // keeps them all, as a restart does not clear the log.
        QTRY_COMPARE(c.history().size(), 5);
        QTRY_COMPARE(c.log_text(), c.history().join(u'\n') + u'\n');
        QCOMPARE(c.history().mid(3), (QStringList{u"SERVER AVVIATO"_s, u"IP SERVER: %1:5000"_s.arg(lan::hub_ip().c_str())}));
        QVERIFY(!c.start_btn()->isEnabled());
    }

    void failed_bind_keeps_the_label_and_logs_nothing() {
        // Takes the relay's port before the window can, on all addresses, so that binding fails.
        auto blocker = testing_support::Listener::on("0.0.0.0", 5000);
        QVERIFY(blocker);
        Console c;
        c.click(c.start_btn());
        // The buttons follow the click and not the outcome: after a failed bind Stop is the
        // enabled one, and it must be pressed before Start can be used again.
        QVERIFY(!c.start_btn()->isEnabled());
        QVERIFY(c.stop_btn()->isEnabled());
        // The test expects nothing to happen, so there is no condition to wait for; it gives the
        // start a fixed time to show its effects.
        QTest::qWait(300);
        QCOMPARE(c.history(), QStringList());
        QCOMPARE(c.ip_label()->text(), u"IP Server: non attivo"_s);
        QVERIFY(!c.relay.running());

        c.click(c.stop_btn());
        QVERIFY(c.start_btn()->isEnabled());
        QVERIFY(!c.stop_btn()->isEnabled());
        // A stop logs its line even when the relay never got to run.
        QCOMPARE(c.history(), QStringList{u"SERVER FERMATO"_s});
        QTRY_COMPARE(c.log_text(), u"SERVER FERMATO\n"_s);

        blocker.reset();  // once the port is free, a new start binds
        c.click(c.start_btn());
        QTRY_COMPARE(c.ip_label()->text(), u"IP Server: %1:5000"_s.arg(lan::hub_ip().c_str()));
    }

    // Lines logged from other threads reach the view in order, masked, and
    // pull the view to the end even after the operator scrolled back.
    void shows_every_line_in_order_at_the_end() {
        Console c;
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t)
            writers.emplace_back([&relay = c.relay, t] {
                // Texts run from 0 to 6 characters, so empty messages are among the 4 * 250 = 1000
                // lines.
                for (int i = 0; i < 250; ++i)
                    relay.log(said("10:00:00", "u" + std::to_string(t), "x", std::string(i % 7, 'm')));
            });
        // The window's thread is blocked here while the others log. A log() that waited for the
        // window would hang the test at this point.
        for (auto& w : writers) w.join();
        QTRY_COMPARE(c.chat_box()->line_count(), std::size_t(1000));
        QString expected;
        // The threads interleave differently on each run, so the expected order is taken from the
        // history. The texts are plain ASCII, so their size in bytes is also their number of
        // characters.
        for (const auto& e : c.relay.history().since(0))
            expected += QString::fromStdString(hub::line_head(e)) + QString(qsizetype(e.text().size() + 1), u'*') + u'\n';
        QCOMPARE(c.log_text(), expected);
        QVERIFY(c.log_at_end());

        // Scrolls back as an operator reading old lines would; the next line must move the view
        // away from here.
        c.chat_box()->verticalScrollBar()->setValue(0);
        c.relay.log("IP SERVER: 192.0.2.1:5000");
        QTRY_VERIFY(c.log_text().endsWith(u"\nIP SERVER: 192.0.2.1:5000\n"_s));  // a system line keeps its colons
        QVERIFY(c.chat_box()->verticalScrollBar()->value() > 0);
        QVERIFY(c.log_at_end());
    }

    // The operator can select and copy from the log but not change it.
    void log_is_read_only_and_copies() {
        Console c;
        QVERIFY(QTest::qWaitForWindowExposed(&c.window));
        log_lines(c.relay);
        QTRY_COMPARE(c.log_text(), masked_log);
        widgets::LogView* box = c.chat_box();
        box->setFocus();
        QTest::keyClicks(box, u"abc"_s);
        for (auto key : {Qt::Key_Backspace, Qt::Key_Delete, Qt::Key_Return}) QTest::keyClick(box, key);
        QTest::keySequence(box, QKeySequence::Paste);
        QCOMPARE(c.log_text(), masked_log);

        // Selecting all and copying must give exactly what is shown: in the masked view the
        // clipboard gets stars, not the messages.
        QTest::keySequence(box, QKeySequence::SelectAll);
        QTest::keySequence(box, QKeySequence::Copy);
        QCOMPARE(QGuiApplication::clipboard()->text(), masked_log);

        // A drag from the start of the first line into the second selects from there on.
        const int row = box->fontMetrics().lineSpacing();
        // Mouse events go to the viewport, the child widget that shows the text, and points are
        // counted from its corner.
        QWidget* inside = box->viewport();
        // With rows of 16 pixels the press is at y = 4 + 8 = 12, in the middle of the first row,
        // and the move at 4 + 16 + 8 = 28, in the middle of the second.
        QTest::mousePress(inside, Qt::LeftButton, {}, QPoint(5, 4 + row / 2));
        QTest::mouseMove(inside, QPoint(inside->width() / 2, 4 + row + row / 2));
        QTest::mouseRelease(inside, Qt::LeftButton, {}, QPoint(inside->width() / 2, 4 + row + row / 2));
        QString picked = box->selected_text();
        QVERIFY2(picked.startsWith(u"SERVER AVVIATO\nIP SERVER"_s), qPrintable(picked));
        // Being a true prefix of the log shows that the selection starts at the first character
        // and stops before the end.
        QVERIFY(masked_log.startsWith(picked) && picked.size() < masked_log.size());
        // A double click takes the word under the pointer.
        QTest::mouseDClick(inside, Qt::LeftButton, {}, QPoint(5 + box->fontMetrics().horizontalAdvance(u"SER"_s), 4 + row / 2));
        // The pointer was three letters into the first word, so the selection must grow both ways
        // and stop at the blank.
        QCOMPARE(box->selected_text(), u"SERVER"_s);
        // Switching the view drops the selection: its places belonged to the other text.
        QVERIFY(hub_ui::save_pin(c.settings(), u"48213"_s, quick));
        PromptAnswerer op({u"48213"_s});
        c.click(c.show_check());
        QCOMPARE(c.log_text(), plain_log);
        QCOMPARE(box->selected_text(), QString());
    }

    void pin_decides_the_view_data() {
        // No value stands for Escape and an empty string for Enter in an empty field; the operator
        // can do either, and both must leave the log masked.
        QTest::addColumn<std::optional<QString>>("answer");
        QTest::addColumn<bool>("plain");
        QTest::newRow("right PIN") << std::optional<QString>(u"48213"_s) << true;
        QTest::newRow("wrong PIN") << std::optional<QString>(u"48212"_s) << false;
        QTest::newRow("empty") << std::optional<QString>(QString()) << false;
        // The blanks before and after show that the PIN is compared as typed, without trimming.
        QTest::newRow("blank before") << std::optional<QString>(u" 48213"_s) << false;
        QTest::newRow("blank after") << std::optional<QString>(u"48213 "_s) << false;
        QTest::newRow("cancel") << std::optional<QString>() << false;
    }
    void pin_decides_the_view() {
        QFETCH(std::optional<QString>, answer);
        QFETCH(bool, plain);
        Console c;
        // The PIN is stored after the window has opened, so the window has to look for it when the
        // box is ticked. The count `quick` is the lowest that the message in
        // a_damaged_pin_says_why() allows, which keeps the hashing short.
        QVERIFY(hub_ui::save_pin(c.settings(), u"48213"_s, quick));
        log_lines(c.relay);
        QTRY_COMPARE(c.log_text(), masked_log);
        c.chat_box()->verticalScrollBar()->setValue(0);

        PromptAnswerer op({answer});
        c.click(c.show_check());
        QCOMPARE(op.left(), 0);
        // A wrong PIN ends the attempt: no second prompt follows, and the operator has to tick the
        // box again.
        QCOMPARE(op.seen.size(), 1);
        QCOMPARE(op.seen[0].title, u"!"_s);
        QCOMPARE(op.seen[0].label, u"Inserisci PIN:"_s);
        QCOMPARE(op.seen[0].echo, QLineEdit::Password);
        QCOMPARE(op.seen[0].mask, u'*');
        QVERIFY(op.seen[0].modal);

        // The box is ticked by the click itself, so after a refusal the window must have unticked
        // it again.
        QCOMPARE(c.show_check()->isChecked(), plain);
        QCOMPARE(c.window.show_plain_messages(), plain);
        QCOMPARE(c.log_text(), plain ? plain_log : masked_log);
        QVERIFY(c.log_at_end());

        // Later lines follow the same view.
        c.relay.log(said("10:20:00", "Utente1", "192.168.1.20", "dopo"));
        QString later = plain ? u"10:20:00 - Utente1 [192.168.1.20]: dopo\n"_s : u"10:20:00 - Utente1 [192.168.1.20]: *****\n"_s;
        QTRY_COMPARE(c.log_text(), (plain ? plain_log : masked_log) + later);
    }

    void unticking_masks_again_without_a_prompt() {
        Console c;
        QVERIFY(hub_ui::save_pin(c.settings(), u"48213"_s, quick));
        log_lines(c.relay);
        {
            // The block ends this answerer before the next is made, so that two timers never
            // compete for one prompt.
            PromptAnswerer op({u"48213"_s});
            c.click(c.show_check());
            QCOMPARE(op.seen.size(), 1);
        }
        QTRY_COMPARE(c.log_text(), plain_log);
        // A line logged in the plain view is masked once the box is unticked.
        c.relay.log(said("10:20:00", "Utente1", "192.168.1.20", "dopo"));
        QTRY_COMPARE(c.log_text(), plain_log + u"10:20:00 - Utente1 [192.168.1.20]: dopo\n"_s);
        PromptAnswerer none({});
        c.click(c.show_check());
        QVERIFY(none.seen.isEmpty());
        QVERIFY(!c.show_check()->isChecked());
        QVERIFY(!c.window.show_plain_messages());
        // The lines are rendered again from the entries, so the one that was shown in the clear is
        // now masked too.
        QCOMPARE(c.log_text(), masked_log + u"10:20:00 - Utente1 [192.168.1.20]: *****\n"_s);
        QVERIFY(c.log_at_end());
        // A start or stop leaves the view as it is.
        {
            PromptAnswerer op({u"48213"_s});
            c.click(c.show_check());
        }
        c.click(c.start_btn());
        c.click(c.stop_btn());
        QVERIFY(c.window.show_plain_messages());
        QVERIFY(c.show_check()->isChecked());
    }

    void first_tick_without_a_pin_chooses_one() {
        Console c;
        log_lines(c.relay);
        QVERIFY(!hub_ui::pin_configured(c.settings()));
        {
            // The first answer chooses the PIN and the second repeats it; both prompts belong to
            // the same click.
            PromptAnswerer op({u"70412"_s, u"70412"_s});
            c.click(c.show_check());
            QCOMPARE(op.seen.size(), 2);
            for (const auto& seen : op.seen) {
                QCOMPARE(seen.title, u"!"_s);
                QCOMPARE(seen.echo, QLineEdit::Password);
                QCOMPARE(seen.mask, u'*');
            }
            QCOMPARE(op.seen[0].label, hub_ui::choose_pin_label);
            QCOMPARE(op.seen[1].label, hub_ui::repeat_pin_label);
        }
        QVERIFY(c.show_check()->isChecked());
        QCOMPARE(c.log_text(), plain_log);

        QFile stored(c.settings());
        QVERIFY(stored.open(QIODevice::ReadOnly));
        // The settings file must not hold the PIN in readable form.
        QVERIFY(!stored.readAll().contains("70412"));

        // From now on the chosen PIN is asked for.
        c.click(c.show_check());
        PromptAnswerer wrong({u"70413"_s});
        c.click(c.show_check());
        // One prompt and not two: with a PIN stored the window asks for it and does not offer to
        // choose another.
        QCOMPARE(wrong.seen.size(), 1);
        QCOMPARE(wrong.seen[0].label, u"Inserisci PIN:"_s);
        QVERIFY(!c.show_check()->isChecked());
        // `wrong` is still alive, but it has no answers left and its ticks return at once, so this
        // prompt is left to `right`.
        PromptAnswerer right({u"70412"_s});
        c.click(c.show_check());
        QVERIFY(c.show_check()->isChecked());
        QCOMPARE(c.log_text(), plain_log);
    }

    void first_tick_cancelled_stays_masked() {
        Console c;
        log_lines(c.relay);
        // The first entry is typed, then the repeat is cancelled.
        PromptAnswerer op({u"70412"_s, std::nullopt});
        c.click(c.show_check());
        QCOMPARE(op.seen.size(), 2);
        QVERIFY(!c.show_check()->isChecked());
        QTRY_COMPARE(c.log_text(), masked_log);
        // A choice left half done must store nothing, or the next tick would ask for a PIN that
        // nobody confirmed.
        QVERIFY(!hub_ui::pin_configured(c.settings()));
    }

    // Past its bound the log keeps the newest lines, says so on its first
    // line, and its text as one whole (what assistive tools read) follows.
    void drops_the_oldest_lines_and_says_so_data() {
        QTest::addColumn<int>("keep");
        QTest::addColumn<int>("logged");
        // This holds for the first round only: 40 lines fit in 50, but after the second round
        // there are 80 and the oldest 30 are gone.
        QTest::newRow("within the bound") << 50 << 40;
        QTest::newRow("one over: the notice takes the first number") << 50 << 51;
        QTest::newRow("many over, across blocks") << 300 << 2500;
    }
    void drops_the_oldest_lines_and_says_so() {
        QFETCH(int, keep);
        QFETCH(int, logged);
        Console c{std::size_t(keep)};
        // Taken while the log is still empty and used through both rounds, so it has to follow the
        // log as lines come and go.
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(c.chat_box())->textInterface();
        QVERIFY(text);
        for (int round = 0; round < 2; ++round) {  // a second round drops lines from a log that has the notice
            for (int i = 0; i < logged; ++i)
                c.relay.log(said("10:00:00", "u", "x", "riga " + std::to_string(round * logged + i)));
            QStringList expected;
            const int total = (round + 1) * logged;
            // The notice comes on top of the kept lines: with 51 logged and 50 kept the view has
            // 51 lines, the notice and messages 1 to 50.
            if (total > keep) expected << hub_ui::dropped_lines_notice(std::size_t(keep));
            // Each text is "riga " and a number: 5 characters, the digits and the extra star,
            // hence digits + 6. "riga 42" has 7 characters and gets 8 stars.
            for (int i = std::max(0, total - keep); i < total; ++i)
                expected << u"10:00:00 - u [x]: "_s + QString(QString::number(i).size() + 6, u'*');
            const QString whole = expected.join(u'\n') + u'\n';
            QTRY_COMPARE(c.log_text(), whole);
            QVERIFY(c.log_at_end());
            QCOMPARE(text->characterCount(), int(whole.size()));
            QCOMPARE(text->cursorPosition(), int(whole.size()));
            QCOMPARE(text->text(0, text->characterCount()), whole);
            // The second argument is an end and not a length, so 5 to 40 is 35 characters.
            QCOMPARE(text->text(5, 40), whole.mid(5, 35));
            int start = 0;
            // Walks the whole text line by line from an offset in the middle of each. A line's
            // range takes in its line feed: one of 20 characters starting at 0 runs from 0 to 21,
            // and the next starts at 21.
            for (const QString& line : expected) {
                int from = -1, to = -1;
                QCOMPARE(text->textAtOffset(start + int(line.size()) / 2, QAccessible::LineBoundary, &from, &to),
                         line + u'\n');
                QCOMPARE(from, start);
                QCOMPARE(to, start + int(line.size()) + 1);
                start = to;
            }
        }
    }

    // A PIN with a count no one would set is not run: nothing is asked, the
    // box stays unticked and the log says why.
    void a_damaged_pin_says_why() {
        Console c;
        QVERIFY(hub_ui::save_pin(c.settings(), u"48213"_s, quick));
        // The temporary QSettings writes its file when it is destroyed at the end of this
        // statement, so the window finds the changed count at the click. It is a thousand times
        // the upper limit in the message.
        QSettings(c.settings(), QSettings::IniFormat).setValue(u"viewer_pin/iterations"_s, 2000000000);
        // The right PIN is at hand, so a prompt that did appear would be answered and recorded in
        // `seen`, and the check below would fail.
        PromptAnswerer none({u"48213"_s});
        c.click(c.show_check());
        QVERIFY(none.seen.isEmpty());
        QVERIFY(!c.show_check()->isChecked());
        QVERIFY(!c.window.show_plain_messages());
        QTRY_COMPARE(c.log_text(), u"PIN NON UTILIZZABILE (numero di iterazioni fuori dai limiti 1000-2000000): "
                                   u"cancellare la sezione [viewer_pin] di quorvo-hub.ini e riavviare il programma\n"_s);
    }

    // Deleting the PIN while the program runs does not let whoever sits at
    // the console choose their own: the box says a restart is needed.
    void a_pin_removed_while_running_cannot_be_chosen_again() {
        Console c;
        log_lines(c.relay);
        QVERIFY(hub_ui::save_pin(c.settings(), u"48213"_s, quick));
        {
            // Using the PIN once proves that it works before it is taken away.
            PromptAnswerer op({u"48213"_s});
            c.click(c.show_check());
            QVERIFY(c.show_check()->isChecked());
        }
        c.click(c.show_check());  // masked again
        QVERIFY(QFile::remove(c.settings()));
        // Two equal answers would be enough to choose a new PIN if the window offered it, so the
        // empty `seen` shows that it did not.
        PromptAnswerer none({u"11111"_s, u"11111"_s});
        c.click(c.show_check());
        QVERIFY(none.seen.isEmpty());
        QVERIFY(!c.show_check()->isChecked());
        // The reason appears in the box's own text, where screen readers find it too; the log must
        // stay as it was.
        QCOMPARE(c.show_check()->text(), u"Mostra messaggi in chiaro (PIN rimosso: riavviare il programma)"_s);
        QCOMPARE(accessible_name(c.show_check()), c.show_check()->text());
        QCOMPARE(c.log_text(), masked_log);
        QVERIFY(!hub_ui::pin_configured(c.settings()));
    }

    void lists_users_by_name_data() {
        QTest::addColumn<QStringList>("names");  // joined in this order from h1, h2, h3
        QTest::addColumn<QList<int>>("order");   // hosts as listed
        // Case is ignored first: both forms of "anna" come before "Zoe". Between names that differ
        // only in case the earlier one to join comes first, so host 2 precedes host 3.
        QTest::newRow("case differs only") << QStringList{u"Zoe"_s, u"anna"_s, u"Anna"_s} << QList<int>{2, 3, 1};
        QTest::newRow("case differs, other join order") << QStringList{u"Anna"_s, u"Zoe"_s, u"anna"_s}
                                                        << QList<int>{1, 3, 2};
        // Names are ordered by code point and not by a language's alphabet: the accented letter
        // lies beyond "z", so "Émile" comes last.
        QTest::newRow("code points") << QStringList{u"Émile"_s, u"zoe"_s, u"Bob"_s} << QList<int>{3, 2, 1};
    }
    void lists_users_by_name() {
        QFETCH(QStringList, names);
        QFETCH(QList<int>, order);
        Console c;
        c.click(c.start_btn());
        QTRY_VERIFY(c.relay.running());
        const auto hosts = lan::host_ips();
        QVERIFY(hosts.size() >= 3);
        std::vector<testing_support::ScriptClient> clients;
        for (int i = 0; i < 3; ++i) {
            clients.emplace_back(i + 1, lan::hub_ip(), "JOIN|" + names[i].toStdString());
            QVERIFY(clients.back().connected());
            auto you = clients.back().line();  // registered before the next one joins
            // A missing reply becomes an empty string, which fails the comparison and shows what
            // was expected.
            QCOMPARE(QString::fromStdString(you.value_or("")), u"YOU|%1|%2"_s.arg(names[i], hosts[i].c_str()));
        }
        QStringList expected;
        for (int h : order) expected << u"%1 [%2]"_s.arg(names[h - 1], hosts[h - 1].c_str());
        QTRY_COMPARE(c.list_rows(), expected);

        // The colon in the text must not cut the masking short: 13 characters give 14 stars.
        clients[0].send("MSG|x|ciao: a tutti");
        // The line starts with the time of day, which the test cannot know, so only the part after
        // it is looked for.
        QTRY_VERIFY(c.log_text().contains(u" - %1 [%2]: **************\n"_s.arg(names[0], hosts[0].c_str())));

        c.click(c.stop_btn());
        QTRY_COMPARE(c.list_rows(), QStringList());  // nothing polls: the stop's own event redraws it
    }

    void leaving_user_leaves_the_list() {
        TwoOnline two;
        QVERIFY(two.listed());
        two.anna.close();
        // Closing the connection is enough to leave the list; no farewell is sent first.
        QTRY_COMPARE(two.c.list_rows(), QStringList{two.bruno_row()});
    }

    // A redraw with nothing new keeps the row the operator picked.
    void a_picked_row_stays_picked_while_nobody_comes_or_goes() {
        TwoOnline two;
        QVERIFY(two.listed());
        QListWidget* list = two.c.user_list();
        // Row 1 is Bruno's, as Anna sorts before him.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(1)).center());
        QCOMPARE(list->selectedItems().size(), 1);
        two.c.window.users_changed();  // as the relay tells it
        // Lets a redraw that was put off to the event loop take place before the selection is
        // checked. A list cleared and filled anew would have lost it.
        QCoreApplication::processEvents();
        QCOMPARE(list->selectedItems().size(), 1);
        QCOMPARE(list->selectedItems().front()->text(), two.bruno_row());
    }
};

// Widgets need a QApplication, which this macro creates before it runs the tests.
QTEST_MAIN(ConsoleWindowTest)
#include "test_console_window.moc"
