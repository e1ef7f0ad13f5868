// The chat window on the offscreen platform: layout, user list clicks, the
// entries, log from other threads, closing, About, minimising and the tray.
#include <QTest>

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>

#include <algorithm>
#include <atomic>
#include <memory>

#include <iostream>
#include <sstream>
#include <thread>

#include "desk/core/kept_address.h"
#include "desk/core/network.h"
#include "desk/core/tests/session_peer.h"
#include "desk/ui/desk_client.h"
#include "desk/ui/notifications.h"
#include "desk/ui/window.h"
#include "dialogs.h"
#include "widgets/log_view.h"
#include "lan.h"
#include "widgets.h"
#include "wire.h"

using desk::ChatWindow;
using desk::DeskClient;
using testing_support::child;

namespace {

// The window's controls, found by name.
struct Controls {
    // Looks the widgets up once and keeps plain pointers that the window still owns, so a Controls
    // must not be used after its window is destroyed. A pointer copied out of a temporary Controls
    // stays good as long as the window lives.
    explicit Controls(const QWidget* w)
        : users_label(child<QLabel>(w, "users_label")), user_list(child<QListWidget>(w, "user_list")),
          ip_label(child<QLabel>(w, "ip_label")), ip_entry(child<QLineEdit>(w, "ip_entry")),
          toggle_btn(child<QPushButton>(w, "toggle_btn")), info_btn(child<QPushButton>(w, "info_btn")),
          chat(child<widgets::LogView>(w, "chat")), entry(child<QLineEdit>(w, "entry")),
          send_btn(child<QPushButton>(w, "send_btn")) {}
    QLabel* users_label;
    QListWidget* user_list;
    QLabel* ip_label;
    QLineEdit* ip_entry;
    QPushButton* toggle_btn;
    QPushButton* info_btn;
    widgets::LogView* chat;
    QLineEdit* entry;
    QPushButton* send_btn;
};

// The point is in viewport coordinates, which is why the clicks below are sent to the list's
// viewport and not to the list itself.
QPoint centre_of_row(const QListWidget* list, int row) { return list->visualItemRect(list->item(row)).center(); }

// Asks for the selection and not for the current row, because a row can stay current after it has
// been deselected. Gives -1 when nothing is selected.
int selected_row(const QListWidget* list) {
    auto s = list->selectedItems();
    return s.isEmpty() ? -1 : list->row(s.first());
}

// Maps through any widgets in between, so the parent need not be the direct one. QRect's right()
// and bottom() name the last pixel inside, hence the extra 1 in the gaps measured below: a widget
// at x 10, 20 wide, has right() 29, and a neighbour at x 35 is 35 - 29 - 1 = 5 px away.
QRect in_parent(const QWidget* w, const QWidget* parent) { return QRect(w->mapTo(parent, QPoint(0, 0)), w->size()); }

// Takes the actions in menu order, so comparing the list also catches an extra, missing or moved
// item.
QStringList menu_texts(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions()) out << a->text();
    return out;
}

// Matches the whole text and gives null when no item has it. The callers trigger the result
// directly, so the menu must already show that text when they ask.
QAction* menu_action(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Catches what a piece of code writes to standard output.
class CaptureStdout {
public:
    CaptureStdout() : old_(std::cout.rdbuf(out_.rdbuf())) {}
    ~CaptureStdout() { std::cout.rdbuf(old_); }
    std::string text() const { return out_.str(); }

private:
    // Must stay declared before old_: members are built in this order, and the initialiser of old_
    // already needs this buffer to redirect cout.
    std::ostringstream out_;
    std::streambuf* old_;
};

// Counts the work posted to any object of the program while it lives.
class PostCounter : public QObject {
public:
    // A filter on the application object sees events on their way to the other objects of the main
    // thread, so the widgets and the client need no filter of their own.
    PostCounter() { qApp->installEventFilter(this); }
    ~PostCounter() override { qApp->removeEventFilter(this); }
    int posts = 0;

protected:
    // Queued calls reach their object as MetaCall events, so the count rises when one is
    // delivered, not when it is posted. Returning false lets the event go on to its receiver; true
    // would swallow the work being counted.
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MetaCall) ++posts;
        return false;
    }
};

// The window has to be active before the focus is set, because the application reports a focus
// widget only in its active window. Both steps finish through the event loop, hence the waits. A
// failed check returns from this helper alone: the test is marked as failed while its body goes
// on.
void show_and_focus(QWidget* root, QWidget* focus) {
    root->show();
    root->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(root));
    focus->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), focus);
}

}  // namespace

// Cases about the widgets alone build a bare ChatWindow and set its hooks themselves. Cases about
// the session, the tray or posted work build a DeskClient and use the window it owns. What the
// client does through the event loop is awaited with the QTRY macros, and a fixed wait is used
// where the point is that nothing happens.
class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run");
        // No desktop notification service for this test.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    }

    void layout_follows_the_table() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QString("Quorvo Client"));
        // Size, minimum and maximum being equal means the window cannot be resized, so the pixel
        // distances below hold for as long as it is shown.
        QCOMPARE(w.size(), QSize(865, 608));
        QCOMPARE(w.minimumSize(), QSize(865, 608));
        QCOMPARE(w.maximumSize(), QSize(865, 608));
        QCOMPARE(ui.users_label->text(), QString("Utenti Online"));
        QCOMPARE(ui.ip_label->text(), QString("IP (auto/manuale):"));
        QCOMPARE(ui.ip_entry->text(), QString("auto"));
        QCOMPARE(ui.toggle_btn->text(), QString("Connetti"));
        QCOMPARE(ui.info_btn->text(), QString(" ? "));
        QCOMPARE(ui.send_btn->text(), QString("Invia"));
        QVERIFY(ui.entry->text().isEmpty());
        QCOMPARE(ui.user_list->count(), 0);
        QCOMPARE(ui.chat->text(), QString());

        // Left column: the label over the list, both centred.
        QWidget* left = child<QWidget>(&w, "left");
        QWidget* right = child<QWidget>(&w, "right");
        // The two columns fill the 865 px exactly: the right one starts where the left one ends
        // and takes the rest, with no gap or overlap.
        QCOMPARE(left->x(), 0);
        QCOMPARE(right->x(), left->width());
        QCOMPARE(right->width(), 865 - left->width());
        QVERIFY(in_parent(ui.users_label, left).bottom() < in_parent(ui.user_list, left).top());
        // One pixel of slack for integer rounding: in a column 100 px wide, a list 50 px wide
        // covers 25 to 74, whose centre comes out as 49, while half the width is 50.
        QVERIFY(std::abs(in_parent(ui.user_list, left).center().x() - left->width() / 2) <= 1);

        // The address row: 5 px above and below, 5 px each side of the connect
        // button, 15 px each side of the info button, centred.
        QWidget* top = child<QWidget>(&w, "top");
        QRect top_r = in_parent(top, right);
        QCOMPARE(top_r.top(), 5);
        // bottom() + 1 is the first pixel under the row, and the row's own 5 px margin follows it.
        QCOMPARE(in_parent(ui.chat, right).top(), top_r.bottom() + 1 + 5);
        QVERIFY(std::abs(top_r.center().x() - right->width() / 2) <= 1);
        QRect ip = in_parent(ui.ip_entry, top), toggle = in_parent(ui.toggle_btn, top), info = in_parent(ui.info_btn, top);
        QCOMPARE(in_parent(ui.ip_label, top).left(), 0);
        QCOMPARE(toggle.left() - ip.right() - 1, 5);
        // The margins of neighbours add up here: 5 px to the right of the connect button and 15 px
        // to the left of the info button.
        QCOMPARE(info.left() - toggle.right() - 1, 5 + 15);
        QCOMPARE(top->width() - info.right() - 1, 15);
        QVERIFY(std::abs(in_parent(ui.chat, right).center().x() - right->width() / 2) <= 1);

        // The message row: 9 px in from each side, 5 px above and below, 5 px
        // between the entry and the send button, the entry taking the rest.
        QWidget* bottom = child<QWidget>(&w, "bottom");
        QRect bottom_r = in_parent(bottom, right);
        QCOMPARE(bottom_r.top(), in_parent(ui.chat, right).bottom() + 1);
        QCOMPARE(bottom_r.width(), right->width());
        QRect entry = in_parent(ui.entry, bottom), send = in_parent(ui.send_btn, bottom);
        QCOMPARE(entry.left(), 9);
        QCOMPARE(bottom->width() - send.right() - 1, 9);
        QCOMPARE(send.left() - entry.right() - 1, 5);
        // The entry and the button may differ in height. The taller one sets the margins, so the
        // smaller top and, below, the larger bottom are measured.
        QCOMPARE(std::min(entry.top(), send.top()), 5);
        QCOMPARE(bottom->height() - std::max(entry.bottom(), send.bottom()) - 1, 5);
        QVERIFY(bottom_r.bottom() < right->height());
    }

    // Sizes in characters and lines, checked by what actually fits.
    void sizes_in_characters_and_lines() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Line numbers start at first_line(), so the last line is first_line() + line_count() - 1.
        // It is worked out again on each call, as every append moves the end.
        auto rows_of_last_line = [&] { return ui.chat->rows_of(ui.chat->first_line() + ui.chat->line_count() - 1); };

        w.append_line(QString(80, 'W'));
        QCOMPARE(rows_of_last_line(), 1);
        w.append_line(QString(81, 'W'));
        QCOMPARE(rows_of_last_line(), 2);  // wraps at the last character that fits
        // 70 letters, a blank and 15 letters make 86 characters. Wrapping between words would give
        // two rows as well, so the row count alone proves little; the character positions checked
        // next decide it.
        w.append_line(QString(70, 'W') + " " + QString(15, 'W'));  // wraps inside the word
        QCOMPARE(rows_of_last_line(), 2);
        // 86 characters and the line feed are the 87 taken off the total. Index 79 is the ninth
        // letter of the second word and must still be on the first row, while index 80, the tenth,
        // must be on the next.
        const std::int64_t start = ui.chat->character_count() - 87;  // the last line and its line feed
        const int first_row = ui.chat->character_rect(start).y();
        QCOMPARE(ui.chat->character_rect(start + 79).y(), first_row);
        QVERIFY(ui.chat->character_rect(start + 80).y() > first_row);

        // A second, empty window, because the long lines above already take up rows in the first
        // one.
        ChatWindow fresh;
        fresh.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fresh));
        for (int i = 1; i <= 33; ++i) fresh.append_line(QString::number(i));
        QScrollBar* fresh_bar = Controls(&fresh).chat->verticalScrollBar();
        QCOMPARE(fresh_bar->maximum(), 0);  // 33 lines fit
        fresh.append_line("34");
        QVERIFY(fresh_bar->maximum() > 0);

        // Measured on the viewport, which leaves out the frame: at least 30 digits wide and at
        // most 2 px more.
        int thirty = ui.user_list->fontMetrics().horizontalAdvance(QString(30, '0'));
        QVERIFY(ui.user_list->viewport()->width() >= thirty);
        QVERIFY(ui.user_list->viewport()->width() <= thirty + 2);
        // One row too many first, then exactly 36, so the scroll range has to appear and go away
        // again. The list may lay out its rows later than set_users(), hence the waiting checks.
        w.set_users(std::vector<proto::UserEntry>(37, {"utente", "10.0.0.1"}));
        QTRY_VERIFY(ui.user_list->verticalScrollBar()->maximum() > 0);
        w.set_users(std::vector<proto::UserEntry>(36, {"utente", "10.0.0.1"}));
        QTRY_COMPARE(ui.user_list->verticalScrollBar()->maximum(), 0);  // 36 lines fit

        // 15 characters show whole in the IP entry, 17 do not.
        auto visible_chars = [&](int n) {
            ui.ip_entry->setText(QString(n, '0'));
            // Moves the cursor to the start without selecting, so that the text is shown from its
            // first character. The cursor position found near the right edge is then the number of
            // characters in view: 15 for a text of 15 that fits, less than 17 for one of 17.
            ui.ip_entry->home(false);
            return ui.ip_entry->cursorPositionAt(QPoint(ui.ip_entry->width() - 2, ui.ip_entry->height() / 2));
        };
        QCOMPARE(visible_chars(15), 15);
        QVERIFY(visible_chars(17) < 17);
    }

    // A wrapped line's later rows start indented, so a text padded with
    // blanks never starts a row where a line of its own would; the text read
    // by assistive tools is the line as it always was.
    void a_wrapped_line_never_poses_as_a_new_one() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const std::string fake = "[12:00:00] [SISTEMA] Marta è uscito";
        // 20 characters before the padding, 80 on a first row, fewer on the next:
        // the fake lands at the start of the second row, of the third, and elsewhere.
        for (int pad : {0, 59, 60, 61, 136, 140}) {
            desk::ChatLine line{.kind = desk::ChatKind::message, .time = "12:00:01", .sender = "Bea",
                                .text = "ciao" + std::string(std::size_t(pad), ' ') + fake};
            desk::LookedLine looked = desk::looked_line(line);
            w.append_lines(std::vector{looked});
            QCOMPARE(ui.chat->text(ui.chat->first_line() + ui.chat->line_count() - 1), looked.text + "\n");
            // The total counts line feeds too, so the start of the last line is the total less its
            // length less 1.
            const std::int64_t start = ui.chat->character_count() - looked.text.size() - 1;
            const QRect first = ui.chat->character_rect(start);
            QVERIFY(!first.isEmpty());
            int rows = 1;
            // Walks the line character by character. Whatever lies on the first row is passed
            // over; a character whose y differs from the one before it opens a new row, and
            // everything on the later rows must lie to the right of the first character's x.
            for (qsizetype i = 1; i < looked.text.size(); ++i) {
                QRect r = ui.chat->character_rect(start + i);
                QVERIFY(!r.isEmpty());
                if (r.y() == first.y()) continue;
                if (i == 0 || ui.chat->character_rect(start + i - 1).y() != r.y()) ++rows;
                QVERIFY2(r.x() > first.x(), qPrintable(QString("pad %1: character %2 at the left edge").arg(pad).arg(i)));
            }
            // The rows counted from the character positions must agree with the number the view
            // itself reports for the line.
            QCOMPARE(rows, ui.chat->rows_of(ui.chat->first_line() + ui.chat->line_count() - 1));
        }
    }

    void every_control_is_named_for_assistive_technology() {
        ChatWindow w;
        Controls ui(&w);
        for (auto* label : w.findChildren<QLabel*>()) QCOMPARE(label->accessibleName(), label->text());
        for (auto* button : w.findChildren<QAbstractButton*>()) QCOMPARE(button->accessibleName(), button->text());
        QCOMPARE(ui.ip_entry->accessibleName(), ui.ip_label->text());
        QStringList own{ui.chat->accessibleName(), ui.user_list->accessibleName(), ui.entry->accessibleName()};
        for (const auto& name : own) QVERIFY(!name.isEmpty());
        // A set drops duplicates, so a size of 3 means that the three names differ and a listener
        // can tell the controls apart.
        QCOMPARE(QSet<QString>(own.begin(), own.end()).size(), 3);
        // The button's text changes with the connection, so its accessible name has to change with
        // it and not keep the value set at the start.
        w.show_connection_state(true);
        QCOMPARE(ui.toggle_btn->accessibleName(), QString("Disconnetti"));
    }

    void click_to_deselect_data() {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("selected");  // -1: none
        QTest::addColumn<int>("click");     // a row, or 99: below the last line
        QTest::addColumn<int>("after");
        QTest::newRow("selected user: deselected") << 3 << 1 << 1 << -1;
        QTest::newRow("unselected user: selected") << 3 << -1 << 1 << 1;
        QTest::newRow("another user: selection moves") << 3 << 0 << 2 << 2;
        // A click under the rows counts as a click on the last one. With three rows that is row 2:
        // it is deselected if it was selected and selected otherwise. In an empty list there is no
        // row to take the click.
        QTest::newRow("below the last line, last selected") << 3 << 2 << 99 << -1;
        QTest::newRow("below the last line, another selected") << 3 << 0 << 99 << 2;
        QTest::newRow("below the last line, none selected") << 3 << -1 << 99 << 2;
        QTest::newRow("empty list") << 0 << -1 << 99 << -1;
    }
    // Sets up the list and the selection, clicks once, and compares both the row marked in the
    // list and the name the window reports, since sending depends on the latter.
    void click_to_deselect() {
        QFETCH(int, rows);
        QFETCH(int, selected);
        QFETCH(int, click);
        QFETCH(int, after);
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // A name may hold " [": the row's entry, not its text, names the addressee.
        std::vector<proto::UserEntry> users{{"Anna", "10.0.0.1"}, {"Bea [capo]", "10.0.0.2"}, {"Carla", "10.0.0.3"}};
        // The table asks for 3 rows or none, so this keeps all three users or empties the list.
        users.resize(rows);
        w.set_users(users);
        if (selected >= 0) ui.user_list->item(selected)->setSelected(true);
        // The list has room for 36 rows, so with at most three of them a point 10 px above the
        // bottom of the viewport is well below the last.
        QPoint at = click == 99 ? QPoint(20, ui.user_list->viewport()->height() - 10) : centre_of_row(ui.user_list, click);
        QTest::mouseClick(ui.user_list->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(selected_row(ui.user_list), after);
        std::optional<std::string> expected;
        if (after >= 0) expected = users[after].name;
        QCOMPARE(w.get_selected_user(), expected);
    }

    void same_user_clicked_three_times() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.set_users({{"Anna", "10.0.0.1"}, {"Bea", "10.0.0.2"}});
        QPoint bea = centre_of_row(ui.user_list, 1);
        for (int expected : {1, -1, 1}) {
            QTest::mouseClick(ui.user_list->viewport(), Qt::LeftButton, {}, bea);
            QCOMPARE(selected_row(ui.user_list), expected);
            // Waits past the double-click interval, since two quick clicks on one spot could be
            // taken as a double click and not as two single ones.
            QTest::qWait(QApplication::doubleClickInterval() + 20);
        }
    }

    void enter_and_buttons_data() {
        QTest::addColumn<QString>("action");  // "enter in entry", "enter in ip_entry", "send button", "connect button"
        QTest::addColumn<int>("answer");      // what the send hook answers
        QTest::addColumn<int>("sends");
        QTest::addColumn<int>("toggles");
        QTest::addColumn<QString>("entry_after");
        // The table carries the answers as int, and the send hook turns them back into a
        // SendResult. The entry is emptied for sent alone; kept and refused both leave the text
        // for another try.
        const int sent = int(desk::SendResult::sent), kept = int(desk::SendResult::kept);
        QTest::newRow("Enter in the message entry") << "enter in entry" << sent << 1 << 0 << "";
        QTest::newRow("Enter, nothing sent: text stays") << "enter in entry" << kept << 1 << 0 << "ciao";
        QTest::newRow("Enter, refused: text stays") << "enter in entry" << int(desk::SendResult::refused) << 1 << 0 << "ciao";
        QTest::newRow("send button") << "send button" << sent << 1 << 0 << "";
        QTest::newRow("Enter in the IP entry does nothing") << "enter in ip_entry" << sent << 0 << 0 << "ciao";
        QTest::newRow("connect button") << "connect button" << sent << 0 << 1 << "ciao";
    }
    void enter_and_buttons() {
        QFETCH(QString, action);
        QFETCH(int, answer);
        QFETCH(int, sends);
        QFETCH(int, toggles);
        QFETCH(QString, entry_after);
        ChatWindow w;
        Controls ui(&w);
        int toggled = 0;
        std::vector<std::pair<std::string, desk::Addressee>> sent;
        std::string typed_at_press;
        // The hooks stand in for the client and record what the window hands over, so the case can
        // check the number of calls and their arguments without a session.
        w.on_toggle = [&](const std::string& typed) {
            ++toggled;
            typed_at_press = typed;
        };
        w.on_send = [&](const std::string& text, const desk::Addressee& to) {
            sent.emplace_back(text, to);
            return desk::SendResult(answer);
        };
        show_and_focus(&w, ui.entry);
        // The name contains a bracket on purpose: the addressee checked at the end must be the
        // full name, not a piece cut out of the row's text.
        w.set_users({{"Anna [ufficio]", "10.0.0.1"}});
        ui.user_list->item(0)->setSelected(true);
        QTest::keyClicks(ui.entry, "ciao");
        if (action == "enter in entry") QTest::keyClick(ui.entry, Qt::Key_Return);
        if (action == "enter in ip_entry") QTest::keyClick(ui.ip_entry, Qt::Key_Return);
        if (action == "send button") QTest::mouseClick(ui.send_btn, Qt::LeftButton);
        if (action == "connect button") QTest::mouseClick(ui.toggle_btn, Qt::LeftButton);
        QCOMPARE(int(sent.size()), sends);
        QCOMPARE(toggled, toggles);
        // The text must be gone after a successful send and untouched in the other rows, including
        // the press of the connect button.
        QCOMPARE(ui.entry->text(), entry_after);
        if (toggles) QCOMPARE(typed_at_press, std::string("auto"));  // the address comes with the press
        if (sends) {
            QCOMPARE(sent[0].first, std::string("ciao"));
            QCOMPARE(sent[0].second, (desk::Addressee{desk::Addressee::Kind::user, "Anna [ufficio]"}));
        }
    }

    // A user-list update keeps the selected row while the same name and
    // address are listed; once that user has left, the next send names them
    // as gone, and the one after goes to everyone.
    void the_selection_outlives_list_updates_data() {
        QTest::addColumn<QStringList>("update");  // "name@ip" entries of the next list
        QTest::addColumn<QString>("selected_after");  // "" for none
        QTest::addColumn<QString>("gone");            // the addressee named as gone, "" for none
        QTest::newRow("someone joins") << QStringList{"Anna@10.0.0.1", "Aldo@10.0.0.9", "Bea@10.0.0.2"} << "Bea" << "";
        QTest::newRow("someone else leaves") << QStringList{"Bea@10.0.0.2"} << "Bea" << "";
        QTest::newRow("the same list again") << QStringList{"Anna@10.0.0.1", "Bea@10.0.0.2"} << "Bea" << "";
        QTest::newRow("the addressee leaves") << QStringList{"Anna@10.0.0.1"} << "" << "Bea";
        QTest::newRow("same name, another machine") << QStringList{"Anna@10.0.0.1", "Bea@10.0.0.7"} << "" << "Bea";
        QTest::newRow("the list emptied") << QStringList{} << "" << "Bea";
    }
    void the_selection_outlives_list_updates() {
        QFETCH(QStringList, update);
        QFETCH(QString, selected_after);
        QFETCH(QString, gone);
        ChatWindow w;
        Controls ui(&w);
        std::vector<desk::Addressee> asked;
        w.on_send = [&](const std::string&, const desk::Addressee& to) {
            asked.push_back(to);
            // Refuses an addressee who has left and accepts the others, so the entry keeps its
            // text in the first case and is emptied in the second.
            return to.kind == desk::Addressee::Kind::gone ? desk::SendResult::refused : desk::SendResult::sent;
        };
        show_and_focus(&w, ui.entry);
        w.set_users({{"Anna", "10.0.0.1"}, {"Bea", "10.0.0.2"}});
        QTest::mouseClick(ui.user_list->viewport(), Qt::LeftButton, {}, centre_of_row(ui.user_list, 1));
        std::vector<proto::UserEntry> next;
        for (const QString& e : update) next.push_back({e.section('@', 0, 0).toStdString(), e.section('@', 1).toStdString()});
        w.set_users(next);
        QCOMPARE(QString::fromStdString(w.get_selected_user().value_or("")), selected_after);
        QTest::keyClicks(ui.entry, "ciao");
        QTest::keyClick(ui.entry, Qt::Key_Return);
        if (gone.isEmpty()) {
            // The list holds a single entry: one Enter makes one send, still addressed to Bea
            // after the update.
            QCOMPARE(asked, (std::vector<desk::Addressee>{{desk::Addressee::Kind::user, "Bea"}}));
            QCOMPARE(ui.entry->text(), QString());
            return;
        }
        QCOMPARE(ui.entry->text(), QString("ciao"));  // refused: the text waits
        // The refusal has used up the departed addressee, so the same text now goes out with a
        // default Addressee, which stands for everyone. The record holds both attempts in order.
        QTest::keyClick(ui.entry, Qt::Key_Return);
        QCOMPARE(asked, (std::vector<desk::Addressee>{{desk::Addressee::Kind::gone, gone.toStdString()}, {}}));
        QCOMPARE(ui.entry->text(), QString());
    }

    // Picking a row (or unpicking the last one) after the addressee left is
    // the user's new choice: no refusal comes from the one who left.
    void a_new_pick_replaces_the_user_who_left() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.set_users({{"Anna", "10.0.0.1"}, {"Bea", "10.0.0.2"}});
        // Making the row current also selects it, so Bea is the addressee before the next list
        // drops her.
        ui.user_list->setCurrentRow(1);
        w.set_users({{"Anna", "10.0.0.1"}});
        QCOMPARE(w.addressee(), (desk::Addressee{desk::Addressee::Kind::gone, "Bea"}));
        QTest::mouseClick(ui.user_list->viewport(), Qt::LeftButton, {}, centre_of_row(ui.user_list, 0));
        QCOMPARE(w.addressee(), (desk::Addressee{desk::Addressee::Kind::user, "Anna"}));
        QTest::qWait(QApplication::doubleClickInterval() + 20);
        // A second click on Anna deselects her. The addressee must then be the default one, not
        // Bea coming back as gone.
        QTest::mouseClick(ui.user_list->viewport(), Qt::LeftButton, {}, centre_of_row(ui.user_list, 0));
        QCOMPARE(w.addressee(), desk::Addressee{});
    }

    void log_from_other_threads_appends_scrolls_and_focuses() {
        DeskClient client;
        ChatWindow* w = client.window();
        Controls ui(w);
        // The focus starts in the address entry so that its move to the message entry, checked
        // further down, can be seen.
        show_and_focus(w, ui.ip_entry);
        PostCounter counter;
        int changes = 0;
        // Each change of the kept lines past the first page moves the end of the scroll range.
        QObject::connect(ui.chat->verticalScrollBar(), &QScrollBar::rangeChanged, w, [&] { ++changes; });
        // As a flood of messages from others comes: a notification before each line.
        std::thread writer([&] {
            for (int i = 0; i < 100; ++i) {
                client.notify("Messaggio pubblico", "Anna: riga " + std::to_string(i), "");
                client.log({.text = "riga " + std::to_string(i)});
            }
        });
        // The UI thread waits here without running its event loop, so all 100 lines and
        // notifications have piled up before the first is handled. That makes the number of posts
        // and view changes below a fair test of batching.
        writer.join();
        QTRY_COMPARE(ui.chat->line_count(), std::size_t(100));
        // One post and one change of the view for the batch, not one per line.
        QVERIFY2(counter.posts <= 5, qPrintable(QString("%1 posts for one batch").arg(counter.posts)));
        QVERIFY2(changes <= 5, qPrintable(QString("%1 changes of the view for one batch").arg(changes)));
        QStringList lines = ui.chat->text().split('\n');
        // 100 line feeds split the text into 101 pieces, the last of them empty.
        QCOMPARE(lines.size(), 101);  // each line ends with a line feed
        for (int i = 0; i < 100; ++i) QCOMPARE(lines[i], QString("riga %1").arg(i));
        QScrollBar* bar = ui.chat->verticalScrollBar();
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
        // A line arriving while the user types an address takes the focus to the message entry.
        QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(ui.entry));

        // Scrolls back to the top first, so that the new line has to bring the view down to the
        // end again.
        bar->setValue(0);
        client.log({.text = "ancora"});
        QTRY_COMPARE(bar->value(), bar->maximum());
        QVERIFY(ui.chat->text().endsWith("riga 99\nancora\n"));

        // Read-only for the user: no typing, no pasting.
        ui.chat->setFocus();
        QTest::keyClicks(ui.chat, "xyz");
        QTest::keySequence(ui.chat, QKeySequence::Paste);
        QVERIFY(ui.chat->text().endsWith("riga 99\nancora\n"));
        QCOMPARE(ui.chat->line_count(), std::size_t(101));
    }

    // The address kept from the last connection that worked is where the next start begins.
    void the_kept_address_fills_the_entry() {
        desk::keep_address("10.0.0.5:7000");
        {
            // The inner scope ends this client before the address changes, so the second client is
            // a new start that reads the kept value afresh.
            DeskClient client;
            QCOMPARE(Controls(client.window()).ip_entry->text(), QString("10.0.0.5:7000"));
        }
        // Checks the other value and also leaves \"auto\" behind, so that later clients do not
        // begin with the address used above.
        desk::keep_address("auto");
        DeskClient client;
        QCOMPARE(Controls(client.window()).ip_entry->text(), QString("auto"));
    }

    void focus_input_neither_shows_nor_raises() {
        DeskClient client;
        ChatWindow* w = client.window();
        Controls ui(w);
        // An arriving line also moves the focus to the message entry, and that must not bring a
        // hidden window back.
        w->hide();
        client.log({.text = "riga"});
        QTRY_COMPARE(ui.chat->text(), QString("riga\n"));
        QVERIFY(!w->isVisible());
    }

    void posted_work_runs_late_or_never() {
        DeskClient client;
        std::atomic<int> ran{0};
        // The second argument is a delay in milliseconds: after 60 of the 150 the work must not
        // have run yet.
        client.post([&] { ++ran; }, 150);
        QTest::qWait(60);
        QCOMPARE(ran.load(), 0);
        QTRY_COMPARE(ran.load(), 1);

        client.post([&] { ++ran; }, 100);
        // The window goes while the work posted just before still has its 100 ms to wait, so that
        // work must be dropped.
        client.destroy_window();
        QTRY_VERIFY(client.window() == nullptr);
        // Once the window has gone, calls from another thread must still return and have no
        // effect, which is the position a network thread is in when the client is closing.
        std::thread late([&] {
            client.log({.text = "troppo tardi"});
            client.notify("Messaggio pubblico", "Anna: ciao", "");
            client.show_users({{"Anna", "10.0.0.1"}});
            client.connection_changed(desk::Link::idle);
            client.post([&] { ++ran; });
        });
        late.join();
        // Longer than the 100 ms delay above, so dropped work would have shown up by now. The
        // count stays at the 1 from the first post.
        QTest::qWait(200);
        QCOMPARE(ran.load(), 1);
    }

    void close_while_disconnected_asks_nothing() {
        DeskClient client;
        // Answers No, so a question asked by mistake would both be recorded and keep the window
        // open.
        DialogAnswer seen(QMessageBox::No);
        QVERIFY(client.window()->close());
        QTRY_VERIFY(client.window() == nullptr);
        QVERIFY(!seen.shown);
    }

    void close_while_connected_asks_first_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("No: nothing changes") << false;
        QTest::newRow("Yes: connection closed, window gone") << true;
    }
    void close_while_connected_asks_first() {
        QFETCH(bool, yes);
        // Plays the relay on the local machine, so the case can see from the other end whether the
        // connection stays quiet or ends.
        auto listener = testing_support::Listener::on("127.0.0.1", 5405);
        QVERIFY(listener);
        DeskClient client;
        desk::SessionPeer peer(client.session());
        auto dialled = std::make_shared<desk::Connection>(peer.io(), 1);
        // The connection completes while it waits in the listener's queue, so connecting first and
        // accepting afterwards works on a single thread.
        dialled->sock.connect({asio::ip::make_address_v4("127.0.0.1"), 5405});
        auto relay_side = listener->accept();
        QVERIFY2(relay_side.connected(), relay_side.error().c_str());

        peer.connected_over(dialled);
        // Handing the session a connection does not update the window here, so the change is
        // announced separately. The close below asks its question only if the window already shows
        // the connected state.
        client.connection_changed(desk::Link::connected);
        QTRY_VERIFY(client.window()->shows_connected());
        DialogAnswer seen(yes ? QMessageBox::Yes : QMessageBox::No);
        client.window()->close();
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, QString("Quorvo"));
        QCOMPARE(seen.text, QString::fromUtf8("Sei ancora connesso.\nVuoi chiudere davvero l'app?"));
        QCOMPARE(seen.buttons, int(QMessageBox::Yes | QMessageBox::No));
        // Holds for Yes as well: the session is still connected when close() returns, and it is
        // found closed further down, once the window has gone.
        QVERIFY(client.session().connected());  // left as it is either way

        std::string seen_by_relay;
        if (!yes) {
            QVERIFY(client.window() && client.window()->isVisible());
            QVERIFY(peer.has_client());
            // No data and no end of stream within 100 ms: answering No left the connection alone.
            QCOMPARE(relay_side.read(seen_by_relay, 100), testing_support::Read::quiet);  // the relay sees nothing
            return;
        }
        QTRY_VERIFY(client.window() == nullptr);
        QVERIFY(!peer.has_client());
        // ended, and not data, means the relay got no farewell message before the connection
        // closed.
        QCOMPARE(relay_side.read(seen_by_relay, 1000), testing_support::Read::ended);  // closed, nothing sent first
    }

    void about_dialog() {
        ChatWindow w;
        Controls ui(&w);
        w.show();
        // Set up before the click, since the dialog opens and is answered while the click is being
        // handled.
        DialogAnswer seen(QMessageBox::Ok);
        QTest::mouseClick(ui.info_btn, Qt::LeftButton);
        QVERIFY(seen.shown);
        QCOMPARE(seen.title, QString("Informazioni"));
        QCOMPARE(seen.text, QString("Quorvo\nVersione 1.0\n\nApplicazione Quorvo con supporto messaggi privati,\n"
                                    "notifiche e tray icon."));
        QCOMPARE(seen.icon, QMessageBox::Information);
        QCOMPARE(seen.buttons, int(QMessageBox::Ok));
        // No fingerprint hook is set on this window, and the dialog then says that there is no
        // key.
        QCOMPARE(seen.informative, QString("Impronta del server: nessuna"));
    }

    // The trusted relay's key in the "?" dialog, and "Dimentica server"
    // forgetting it only after a yes.
    void about_dialog_forgets_the_relay_data() {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes: forgotten") << true;
        QTest::newRow("no: kept") << false;
    }
    void about_dialog_forgets_the_relay() {
        QFETCH(bool, yes);
        const std::string fp = "0011 2233 4455 6677 8899 AABB CCDD EEFF 0011 2233 4455 6677 8899 AABB CCDD EEFF";
        ChatWindow w;
        Controls ui(&w);
        int forgotten = 0;
        w.relay_fingerprint = [&] { return fp; };
        // Counts its calls and reports success, so the final check can tell one forgetting from
        // none.
        w.on_forget_relay = [&] { return ++forgotten > 0; };
        w.show();
        // Two answers wait at the same time, told apart by the title of the dialog each is for:
        // the first presses \"Dimentica server\" in the information dialog, the second replies to
        // the question that follows.
        DialogAnswer info(QString("Dimentica server"), QString("Informazioni"));
        DialogAnswer question(yes ? QMessageBox::Yes : QMessageBox::No, QString("Quorvo"));
        QTest::mouseClick(ui.info_btn, Qt::LeftButton);
        QVERIFY(info.shown);
        QCOMPARE(info.informative, QString::fromStdString("Impronta del server: " + fp));
        // The question may open after the click has returned, so it is awaited. It must quote the
        // key, so that the user sees what would be forgotten.
        QTRY_VERIFY(question.shown);
        QVERIFY(question.text.contains(QString::fromStdString(fp)));
        QCOMPARE(forgotten, yes ? 1 : 0);
    }

    void should_notify_data() {
        QTest::addColumn<QString>("look");
        QTest::addColumn<bool>("notify");
        QTest::newRow("shown, a widget has the focus") << "focused" << false;
        QTest::newRow("shown, no widget has the focus") << "unfocused" << true;
        QTest::newRow("minimised") << "minimised" << true;
        QTest::newRow("hidden") << "hidden" << true;
    }
    void should_notify() {
        QFETCH(QString, look);
        QFETCH(bool, notify);
        ChatWindow w;
        Controls ui(&w);
        show_and_focus(&w, ui.entry);
        // The window stays shown, but with no widget holding the focus it no longer counts as
        // being in use, so a notification is due.
        if (look == "unfocused") ui.entry->clearFocus();
        if (look == "minimised") w.setWindowState(Qt::WindowMinimized);
        if (look == "hidden") w.hide();
        QCOMPARE(desk::should_notify(w), notify);
    }

    void notify_passes_the_gate_then_reports_failure() {
        DeskClient client;  // no tray icon, no notification service
        ChatWindow* w = client.window();
        Controls ui(w);
        show_and_focus(w, ui.entry);
        CaptureStdout out;
        client.notify("Messaggio pubblico", "Anna: ciao", "");
        // A fixed wait, since the check is for something that must not happen. Any output in this
        // time would mean the message was not dropped.
        QTest::qWait(100);
        QCOMPARE(out.text(), std::string());  // in front with the focus: dropped

        // Hiding the window opens the gate. With no tray icon and no service the delivery must
        // fail, and that failure is the line awaited next.
        w->hide();
        client.notify("Messaggio privato", "Anna: ciao", "Anna");
        QTRY_VERIFY(!out.text().empty());
        std::string printed = out.text();
        QVERIFY(printed.starts_with("[NOTIFY ERROR] "));
        // Longer than the prefix and a line feed together, so the line also gives a reason.
        QVERIFY(printed.size() > std::string("[NOTIFY ERROR] \n").size());
        QCOMPARE(std::count(printed.begin(), printed.end(), '\n'), 1L);
    }

    // No tray here (the offscreen platform has none): a minimised window is
    // never hidden, since nothing could bring it back. With a tray: the desktop test.
    void without_a_tray_minimising_never_hides_and_open_brings_back() {
        DeskClient client;
        client.start_tray();
        // The rest of the case holds only without a tray, so this makes sure that the platform
        // really has none.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        ChatWindow* w = client.window();
        Controls ui(w);
        show_and_focus(w, ui.entry);
        w->showMinimized();
        // Leaves time for a delayed hide, which would show up in the two checks after it.
        QTest::qWait(200);
        QVERIFY(w->isVisible());
        QVERIFY(w->isMinimized());

        // The menu exists and works even though there is no tray to show it, so its items can be
        // triggered directly.
        QMenu* menu = client.tray().menu();
        QCOMPARE(menu_texts(menu), (QStringList{"Apri la Chat", "Chiudi"}));
        QVERIFY(menu->defaultAction() == nullptr);
        menu_action(menu, "Apri la Chat")->trigger();
        QTRY_VERIFY(!w->isMinimized());
        QVERIFY(w->isVisible());
        // Being in front with the focus needs a real window manager: the desktop test.
        QTest::qWait(50);
        QVERIFY(w->isVisible());  // the check after the restore leaves it alone

        // Already shown: stays so, in front.
        menu_action(menu, "Apri la Chat")->trigger();
        QTest::qWait(50);
        QVERIFY(w->isVisible() && !w->isMinimized());
    }

    void tray_follows_the_connection() {
        DeskClient client;
        client.tray().update_tray_icon(false);  // before the icon exists: nothing
        QVERIFY(client.tray().icon() == nullptr);
        client.start_tray();
        QSystemTrayIcon* icon = client.tray().icon();
        // The two strokes of the disconnected cross meet in the middle, so the centre pixel tells
        // the looks apart. It is taken from the image's real size, as an icon may hand out a
        // pixmap of another size than the one asked for.
        auto centre_is_red = [&] {
            QImage img = icon->icon().pixmap(QSize(64, 64)).toImage();
            return img.pixelColor(img.width() / 2, img.height() / 2) == QColor(255, 0, 0);
        };
        QCOMPARE(icon->toolTip(), QString("Quorvo"));
        QCOMPARE(menu_texts(client.tray().menu()), (QStringList{"Apri la Chat", "Chiudi"}));
        // Before any connection news the icon has the plain name as its tooltip and no cross, so
        // the disconnected look starts with the first loss of the connection, not with the
        // program.
        QVERIFY(!centre_is_red());

        client.connection_changed(desk::Link::connected);
        QTRY_COMPARE(icon->toolTip(), QString("Quorvo (Connesso)"));
        QCOMPARE(menu_texts(client.tray().menu()), (QStringList{"Apri la Chat", "Disconnetti e chiudi"}));
        QVERIFY(!centre_is_red());
        Controls ui(client.window());
        QCOMPARE(ui.toggle_btn->text(), QString("Disconnetti"));
        QVERIFY(!ui.ip_entry->isEnabled());

        // Waiting to retry must look the same to the user as being disconnected: red cross,
        // \"Connetti\" on the button and an address that can be edited again.
        client.connection_changed(desk::Link::waiting_to_retry);
        QTRY_COMPARE(icon->toolTip(), QString("Quorvo (Disconnesso)"));
        QCOMPARE(menu_texts(client.tray().menu()), (QStringList{"Apri la Chat", "Chiudi"}));
        QVERIFY(centre_is_red());
        QCOMPARE(ui.toggle_btn->text(), QString("Connetti"));
        QVERIFY(ui.ip_entry->isEnabled());
    }

    void exit_item_ends_without_asking() {
        DeskClient client;
        client.start_tray();
        // Gives the menu its connected wording without any connection, so that the item triggered
        // below exists.
        client.tray().update_tray_icon(true);
        DialogAnswer seen(QMessageBox::No);
        menu_action(client.tray().menu(), "Disconnetti e chiudi")->trigger();
        // The icon goes at once, while the window is removed through the event loop and has to be
        // awaited.
        QVERIFY(!client.tray().icon()->isVisible());
        QTRY_VERIFY(client.window() == nullptr);
        QVERIFY(!seen.shown);
    }

    void the_chat_view_keeps_the_newest_lines() {
        ChatWindow w;
        Controls ui(&w);
        const int max = ChatWindow::max_chat_lines;
        QStringList lines;
        // Five lines more than the view keeps: \"riga 0\" to \"riga 4\" must go, \"riga 5\"
        // becomes the first, and the last one is numbered max + 4.
        for (int i = 0; i < max + 5; ++i) lines << QString("riga %1").arg(i);
        w.append_lines(lines);
        // Each line of the whole text ends with a line feed: one piece more than lines.
        auto kept = [&] { return ui.chat->text().split('\n'); };
        QStringList shown = kept();
        QCOMPARE(ui.chat->line_count(), std::size_t(max));
        // The extra piece is the empty one after the last line feed, so the newest line is at
        // index max - 1, not at max.
        QCOMPARE(shown.size(), max + 1);
        QCOMPARE(shown.first(), QString("riga 5"));
        QCOMPARE(shown[max - 1], QString("riga %1").arg(max + 4));
        // A full view drops exactly one line for one added: \"riga 5\" goes and \"riga 6\" moves
        // to the front.
        w.append_line("ancora");
        shown = kept();
        QCOMPARE(ui.chat->line_count(), std::size_t(max));
        QCOMPARE(shown.size(), max + 1);
        QCOMPARE(shown.first(), QString("riga 6"));
        QCOMPARE(shown[max - 1], QString("ancora"));
        // What assistive tools read is the same bounded text.
        QCOMPARE(ui.chat->line_at(0).text, QString("riga 6"));
        QCOMPARE(ui.chat->character_count(), std::int64_t(ui.chat->text().size()));
    }

    // An attempt towards the LAN's neighbour that never answers: the window
    // runs posted work within 100 ms throughout, a second press does nothing,
    // and the attempt gives up after 10 s.
    void the_window_answers_during_an_attempt() {
        DeskClient client;
        ChatWindow* w = client.window();
        Controls ui(w);
        ui.ip_entry->setText(QString::fromStdString(lan::silent_ip()));
        QTest::mouseClick(ui.toggle_btn, Qt::LeftButton);

        // Shared with the queued probes, so the list stays alive even for a probe that runs after
        // this function has returned.
        auto lags = std::make_shared<std::vector<qint64>>();  // UI thread only
        std::atomic<bool> done{false};
        // Every 50 ms, posts a call that carries its own running timer. The time elapsed when the
        // UI thread gets to it is how long posted work had to wait, so a blocked UI thread shows
        // up as a large value.
        std::thread prober([&done, lags] {
            while (!done) {
                QElapsedTimer since;
                since.start();
                QMetaObject::invokeMethod(qApp, [since, lags] { lags->push_back(since.elapsed()); }, Qt::QueuedConnection);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        QTest::qWait(2000);
        QCOMPARE(client.session().link(), desk::Link::connecting);
        QTest::mouseClick(ui.toggle_btn, Qt::LeftButton);  // during the attempt
        // The limit of 15 s leaves room beyond the 10 s after which the attempt should give up by
        // itself. Waiting this way keeps the event loop running, so the probes are served in the
        // meantime.
        bool ended = QTest::qWaitFor([&] { return ui.chat->text().endsWith("[SISTEMA] Timeout di connessione\n"); }, 15000);
        done = true;
        prober.join();
        // Runs the probes still queued after the thread has ended, so their waits are counted too
        // and the list no longer changes while it is read.
        QCoreApplication::sendPostedEvents();
        QVERIFY2(ended, qPrintable(ui.chat->text()));
        // The search is announced once although the button was pressed twice, so the second press
        // started no other attempt.
        QCOMPARE(ui.chat->text().count("Ricerca server..."), 1);
        // An attempt of about 10 s with a probe every 50 ms gives around 200 values. More than 100
        // shows that the probes ran throughout, and the list is then not empty when its largest
        // value is taken.
        QVERIFY(lags->size() > 100);
        qint64 worst = *std::max_element(lags->begin(), lags->end());
        QVERIFY2(worst <= 100, qPrintable(QString("posted work waited %1 ms").arg(worst)));
        QCOMPARE(client.session().link(), desk::Link::idle);
        QCOMPARE(ui.toggle_btn->text(), QString("Connetti"));
    }

    void closing_during_an_attempt_ends_at_once() {
        // Held by pointer so that its destruction can be started and timed at a chosen moment, as
        // happens at the end of the program.
        auto client = std::make_unique<DeskClient>();
        Controls ui(client->window());
        ui.ip_entry->setText(QString::fromStdString(lan::silent_ip()));
        QTest::mouseClick(ui.toggle_btn, Qt::LeftButton);
        // The close has to fall inside the attempt, so the case waits until the session reports
        // that it is connecting.
        QTRY_COMPARE(client->session().link(), desk::Link::connecting);
        DialogAnswer asked(QMessageBox::No);
        // An attempt is not yet a connection, so the window closes without asking; the No prepared
        // above would have kept it open.
        QVERIFY(client->window()->close());
        QTRY_VERIFY(client->window() == nullptr);
        QElapsedTimer ending;
        ending.start();
        client.reset();  // what main() does once the window has gone
        // 2 s is far less than the 10 s an unanswered attempt may last, so destroying the client
        // must cut the attempt short and not wait for it to time out.
        QVERIFY2(ending.elapsed() < 2000, qPrintable(QString("the end took %1 ms").arg(ending.elapsed())));
        QVERIFY(!asked.shown);
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
