// The client on a real X desktop (tests/tools/x-session: Xvfb, openbox, the
// trayer tray and a private session bus): the tray icon and its menu,
// minimising to the tray, and desktop notifications received by a fake
// notification service.
#include <QTest>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QScreen>

#include <iostream>
#include <sstream>

#include "desk/ui/desk_client.h"
#include "dialogs.h"
#include "lan.h"
#include "other_program.h"
#include "widgets.h"
#include "widgets/log_view.h"

using desk::DeskClient;

// Stands in for the desktop's notification daemon and records every call.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One Notify call as it arrived over the bus. replaces is the id of the notification to
    // replace, 0 for a new one.
    struct Call {
        QString app, icon, summary, body;
        uint replaces = 0;
        QStringList actions;
        QVariantMap hints;
        int timeout = 0;
    };
    QList<Call> calls;
    // No body-markup by default, so bodies arrive unescaped unless a test changes this.
    QStringList capabilities{QStringLiteral("body")};
    int asked = 0;  // GetCapabilities calls

signals:
    // These reach the client only when the object is registered with ExportAllSignals.
    void NotificationClosed(uint id, uint reason);
    void ActionInvoked(uint id, const QString& action_key);

public slots:
    // The parameter types make up the D-Bus signature; with other types the client's call would
    // not find this slot.
    uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout) {
        // Listed in the order of Call's fields, where the body comes before the replaced id.
        calls.append({app_name, app_icon, summary, body, replaces_id, actions, hints, expire_timeout});
        // The id is the number of calls so far: calls[0] has id 1. It is never 0, which the client
        // keeps for none.
        return static_cast<uint>(calls.size());
    }
    QStringList GetCapabilities() {
        ++asked;
        return capabilities;
    }
};

namespace {

// Blocks for up to 10 seconds without running the event loop, so effects on the client's own
// widgets have to be waited for afterwards. A program that does not finish only gives a warning.
QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(10000)) qWarning("%s did not finish", qPrintable(program));
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

void xdotool(const QStringList& args) { run("xdotool", args); }

// Window ids in a property of the root window, e.g. _NET_CLIENT_LIST.
QList<WId> root_windows(const char* property) {
    QList<WId> out;
    QString text = run("xprop", {"-root", property});
    static const QRegularExpression hex("0x[0-9a-fA-F]+");
    // The ids follow a '#', as in "window id # 0x1, 0x2". Text without one gives an empty list.
    for (auto m = hex.globalMatch(text.section('#', 1)); m.hasNext();) out << m.next().captured().toULongLong(nullptr, 16);
    return out;
}

// Leaves a picture in the working folder for a person to look at; no test reads it back.
void screenshot(const QString& name) { run("import", {"-window", "root", name + ".png"}); }

// Takes screen coordinates and moves the real pointer, so the click passes through the X server to
// whichever window is there. Button 1 is the left, 3 the right.
void click_at(QPoint global, int button) {
    xdotool({"mousemove", "--sync", QString::number(global.x()), QString::number(global.y())});
    xdotool({"click", QString::number(button)});
}

QAction* menu_action(const QMenu* menu, const QString& text) {
    for (QAction* a : menu->actions())
        if (a->text() == text) return a;
    // Null when no item has exactly this text.
    return nullptr;
}

// Opens the tray menu with a right click on the icon, as a user would.
QMenu* open_tray_menu(DeskClient& client) {
    // Needs the icon already in the tray, otherwise the click lands elsewhere.
    QRect where = client.tray().icon()->geometry();
    click_at(where.center(), 3);
    QMenu* menu = client.tray().menu();
    // The menu opens in answer to an X event, so it is waited for; null after 3 seconds.
    if (!QTest::qWaitFor([&] { return menu->isVisible(); }, 3000)) return nullptr;
    return menu;
}

void choose(QMenu* menu, const QString& text) {
    QAction* action = menu_action(menu, text);
    QVERIFY(action);
    // An item's place is known within the menu, so it is mapped to the screen before the click.
    click_at(menu->mapToGlobal(menu->actionGeometry(action).center()), 1);
}


// trayer sits at the bottom right of the screen; an icon not embedded yet is at 0,0.
bool in_the_tray(DeskClient& client) {
    QRect icon = client.tray().icon()->geometry();
    QRect screen = QGuiApplication::primaryScreen()->geometry();
    // On a screen of 1280 by 1024 the icon must start beyond 640 across and 512 down, which rules
    // out the place at 0,0.
    return !icon.isEmpty() && icon.left() > screen.width() / 2 && icon.top() > screen.height() / 2;
}

bool red_on_screen(QRect area) {
    // Grabs the screen itself and not a widget, so it sees what the tray has really painted.
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            QColor c = shot.pixelColor(x, y);
            // Strong red only: 230, 40, 40 passes, while a paler 255, 120, 120 does not.
            if (c.red() > 200 && c.green() < 80 && c.blue() < 80) return true;
        }
    return false;
}

// Whether a pixel close to `want` shows on the screen row of the character at `offset`.
bool colour_on_row(const widgets::LogView* chat, std::int64_t offset, QColor want) {
    QRect ch = chat->character_rect(offset);
    QRect view(chat->mapToGlobal(QPoint(0, 0)), chat->size());
    // As wide as the view but only one character high, so colours on neighbouring rows don't
    // count.
    QImage shot = QGuiApplication::primaryScreen()->grabWindow(0, view.x(), ch.y(), view.width(), ch.height()).toImage();
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            QColor c = shot.pixelColor(x, y);
            // The three channel differences are added up: 115, 112, 108 against the grey 110, 110,
            // 110 gives 9 and passes, black gives 330 and does not.
            if (std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) + std::abs(c.blue() - want.blue()) < 24)
                return true;
        }
    return false;
}

bool in_front(QWidget* w) {
    // The window manager and the toolkit must agree, as either may learn of a change before the
    // other. With no active window listed, value(0) gives 0.
    return root_windows("_NET_ACTIVE_WINDOW").value(0) == w->winId() && w->isActiveWindow();
}

// Activated through the window manager, as a user's switch of windows would be. The window has to
// be exposed first, and the toolkit hears of the change only through later events.
void show_in_front(QWidget* w) {
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
    xdotool({"windowactivate", "--sync", QString::number(w->winId())});
    QTRY_VERIFY(in_front(w));
}

}  // namespace

// Each test builds its own client, so windows, tray icons and remembered notification ids don't
// carry over. The session bus is shared: a test that registers the fake service takes its name off
// again at the end.
class DesktopTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Ends the whole run, since the tests below move the pointer and change the active window.
        if (!lan::inside()) qFatal("run this test through tests/tools/lan-run and tests/tools/x-session");
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        // The working folder, as ./dev run lays it out.
        for (const char* f : {"icona.ico", "icona_notifica.ico"}) {
            // QFile::copy() does not overwrite, so a copy from an earlier run goes first.
            QFile::remove(f);
            QVERIFY(QFile::copy(QFINDTESTDATA(QString("../../../assets/") + f), f));
        }
    }

    void tray_icon_sits_in_the_tray() {
        DeskClient client;
        client.start_tray();
        // The tray takes the icon in some time after start_tray() returns.
        QTRY_VERIFY(in_the_tray(client));
        QVERIFY(!root_windows("_NET_CLIENT_LIST").isEmpty());
        QTest::qWait(200);
        screenshot("desktop-window-and-tray");
        // What the tray shows on screen: the cross appears once disconnected.
        QVERIFY(!red_on_screen(client.tray().icon()->geometry()));
        client.tray().update_tray_icon(false);
        QTRY_VERIFY(red_on_screen(client.tray().icon()->geometry()));
        QCOMPARE(client.tray().icon()->toolTip(), QString("Quorvo (Disconnesso)"));
        screenshot("desktop-disconnected-look");
    }

    void minimise_to_tray_and_back_in_front() {
        DeskClient client;
        client.start_tray();
        auto* w = client.window();
        show_in_front(w);
        QTRY_VERIFY(in_the_tray(client));
        // Kept to look the window up in the window manager's own list, which knows only ids.
        const WId id = w->winId();
        QVERIFY(root_windows("_NET_CLIENT_LIST").contains(id));

        // Minimised through the window manager: hidden, and off the task list.
        xdotool({"windowminimize", "--sync", QString::number(id)});
        QTRY_VERIFY(!w->isVisible());
        // A minimised window would stay in this list; a hidden one leaves it.
        QTRY_VERIFY(!root_windows("_NET_CLIENT_LIST").contains(id));
        // Looks again a little later, in case a late window event brings the window back.
        QTest::qWait(100);
        QVERIFY(!w->isVisible());

        // Takes the focus, so coming back to the front means taking it from another program.
        OtherProgram other;
        QMenu* menu = open_tray_menu(client);
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions()[0]->text(), QString("Apri la Chat"));
        // The label while not connected; exit_item_ends_without_asking() finds a longer one after
        // the tray is told of a connection.
        QCOMPARE(menu->actions()[1]->text(), QString("Chiudi"));
        QTest::qWait(200);
        screenshot("desktop-tray-menu");
        choose(menu, "Apri la Chat");
        QTRY_VERIFY(w->isVisible());
        // A minimised window can still count as visible, so this is checked apart.
        QVERIFY(!w->isMinimized());
        QTRY_VERIFY(root_windows("_NET_CLIENT_LIST").contains(id));
        QTRY_VERIFY(in_front(w));  // taken from the other program
        QVERIFY(QApplication::focusWidget() != nullptr);
    }

    void notifications_only_while_not_in_front() {
        FakeNotifications fake;
        // The fake has a connection of its own, so the client's calls really cross the bus
        // although both ends live in this process.
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-notifications");
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &fake, QDBusConnection::ExportAllSlots));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        DeskClient client;
        client.start_tray();
        auto* w = client.window();
        show_in_front(w);
        // should_notify() stays quiet only while a widget has the focus, so one is given it.
        testing_support::child<QLineEdit>(w, "entry")->setFocus();

        client.notify("Messaggio pubblico", "Anna: ciao", "");
        // A call that must not come can't be waited for; 300 ms is well past the 16 ms batch.
        QTest::qWait(300);
        QCOMPARE(fake.calls.size(), 0);  // in front with the focus

        {
            OtherProgram other;
            // The window is still visible here; the lost focus alone makes should_notify() true.
            QTRY_VERIFY(QApplication::focusWidget() == nullptr);
            client.notify("Messaggio pubblico", "Anna: ciao a tutti", "");
            QTRY_COMPARE(fake.calls.size(), 1);
            const auto& call = fake.calls[0];
            QCOMPARE(call.app, QString("Quorvo Client"));
            QCOMPARE(call.summary, QString("Quorvo - Messaggio pubblico"));
            QCOMPARE(call.body, QString("Anna: ciao a tutti"));
            QCOMPARE(call.icon, QDir::current().absoluteFilePath("icona_notifica.ico"));
            QCOMPARE(call.timeout, 3000);
            // The first notification has nothing to replace.
            QCOMPARE(call.replaces, 0u);
            // A click on it is its default action; the desktop files it under the program's entry.
            QCOMPARE(call.actions, (QStringList{"default", "Apri la Chat"}));
            QCOMPARE(call.hints.value("desktop-entry").toString(), QString("quorvo-desk"));
            QCOMPARE(call.hints.value("category").toString(), QString("im.received"));
        }

        // Back in front, the private message must leave the count at 1.
        show_in_front(w);
        client.notify("Messaggio privato", "Bea: psst", "Bea");
        QTest::qWait(300);
        QCOMPARE(fake.calls.size(), 1);

        xdotool({"windowminimize", "--sync", QString::number(w->winId())});
        QTRY_VERIFY(!w->isVisible());
        client.notify("Messaggio privato", "Bea: psst", "Bea");
        QTRY_COMPARE(fake.calls.size(), 2);
        QCOMPARE(fake.calls[1].summary, QString("Quorvo - Messaggio privato"));
        QTest::qWait(200);
        QCOMPARE(fake.calls.size(), 2);  // exactly one each

        // Frees the name: later tests register it again, and the balloon test requires that nobody
        // holds it.
        bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-notifications");
    }

    // A click on a notification (its default action, over the session bus)
    // brings the window to the front with the entry focused; a private
    // message's sender is selected, so the reply is private, and a public
    // message leaves the selection alone.
    void opening_a_notification_raises_the_window_and_selects_the_sender() {
        FakeNotifications fake;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-opened");
        // Signals are exported here as well, because the test plays the user's click by emitting
        // one.
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &fake,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        DeskClient client;
        client.start_tray();
        auto* w = client.window();
        auto* users = testing_support::child<QListWidget>(w, "user_list");
        client.show_users({{"Anna", "192.0.2.11"}, {"Bea", "192.0.2.12"}});
        // The list is set from the queue, not within show_users().
        QTRY_COMPARE(users->count(), 2);
        xdotool({"windowminimize", "--sync", QString::number(w->winId())});
        QTRY_VERIFY(!w->isVisible());
        OtherProgram other;

        client.notify("Messaggio privato", "Bea: psst", "Bea");
        QTRY_COMPARE(fake.calls.size(), 1);
        // 1 is the id the fake gave its first call; the client ignores a click on another id.
        emit fake.ActionInvoked(1, "default");
        QTRY_VERIFY(in_front(w));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(testing_support::child<QLineEdit>(w, "entry")));
        QCOMPARE(client.window()->get_selected_user(), std::optional<std::string>("Bea"));

        // Anna is selected while the next message comes from Bea, so a wrong selection by sender
        // would show.
        users->setCurrentRow(0);
        OtherProgram another;
        QTRY_VERIFY(!w->isActiveWindow());
        client.notify("Messaggio pubblico", "Bea: a tutti", "");
        QTRY_COMPARE(fake.calls.size(), 2);
        // The id equals the number of calls, now 2.
        emit fake.ActionInvoked(fake.calls.size(), "default");
        QTRY_VERIFY(in_front(w));
        QCOMPARE(client.window()->get_selected_user(), std::optional<std::string>("Anna"));

        bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-opened");
    }

    // A click on the tray icon shows the window in front, and hides it when
    // it is already there.
    void clicking_the_tray_icon_shows_and_hides() {
        DeskClient client;
        client.start_tray();
        auto* w = client.window();
        show_in_front(w);
        QTRY_VERIFY(in_the_tray(client));
        // A real left click, so the tray's own handling of activation is tested too.
        click_at(client.tray().icon()->geometry().center(), 1);
        QTRY_VERIFY(!w->isVisible());
        // Without another program in front, the second click could pass with the window merely
        // visible.
        OtherProgram other;
        click_at(client.tray().icon()->geometry().center(), 1);
        QTRY_VERIFY(w->isVisible());
        QTRY_VERIFY(in_front(w));
        QVERIFY(client.tray().menu()->isHidden());  // a left click is not the menu's
    }

    // On screen: notices grey, private lines purple, ordinary lines black;
    // a wrapped line's second row indented.
    void each_kind_of_line_looks_its_own() {
        DeskClient client;
        auto* w = client.window();
        show_in_front(w);
        auto* chat = testing_support::child<widgets::LogView>(w, "chat");
        // The checks below go by index: 1 is the notice, 2 an ordinary line, 3 a private one, 6
        // the long one that wraps.
        const std::vector<desk::ChatLine> lines{
            {.kind = desk::ChatKind::status, .text = "Ricerca server..."},
            desk::system_line("Connesso al server."),
            {.kind = desk::ChatKind::message, .time = "12:00:00", .sender = "Marta", .text = "ciao a tutti"},
            {.kind = desk::ChatKind::private_message, .time = "12:00:01", .sender = "Bea", .text = "solo per te"},
            {.kind = desk::ChatKind::private_sent, .time = "12:00:02", .target = "Bea", .text = "grazie"},
            {.kind = desk::ChatKind::message, .time = "12:00:03", .sender = "[SISTEMA] Carla", .text = "finto"},
            {.kind = desk::ChatKind::message, .time = "12:00:04", .sender = "Carla",
             .text = "ciao" + std::string(59, ' ') + "[12:00:05] [SISTEMA] Marta è uscito"},
        };
        for (const auto& l : lines) client.log(l);
        // log() only queues, so the view fills a little later.
        QTRY_COMPARE(chat->line_count(), lines.size());
        QTest::qWait(300);
        screenshot("desktop-line-kinds");
        // Counts back from the end: with 500 characters in all and 120 from line i on, the line
        // starts at 380. i counts from the first line the view holds.
        auto start_of = [&](std::size_t i) { return chat->character_count() - chat->text(chat->first_line() + i).size(); };
        const QColor grey(0x6e, 0x6e, 0x6e), purple(0x8a, 0x1f, 0x8e), black(0, 0, 0);
        // The colour must be there and black must not, so a line coloured only in part fails.
        QVERIFY(colour_on_row(chat, start_of(1), grey) && !colour_on_row(chat, start_of(1), black));
        QVERIFY(colour_on_row(chat, start_of(3), purple) && !colour_on_row(chat, start_of(3), black));
        QVERIFY(colour_on_row(chat, start_of(2), black) && !colour_on_row(chat, start_of(2), purple));
        const std::int64_t wrapped = start_of(6);
        QVERIFY(chat->character_rect(wrapped + 80).x() > chat->character_rect(wrapped).x());
    }

    void without_a_service_the_tray_balloon_shows() {
        QVERIFY(!QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.Notifications"));
        DeskClient client;
        client.start_tray();
        QTRY_VERIFY(in_the_tray(client));
        // A hidden window makes should_notify() true.
        client.window()->hide();
        std::ostringstream out;
        // The notifier reports its last failure on std::cout, so the stream is caught to see
        // whether it did.
        auto* old = std::cout.rdbuf(out.rdbuf());
        client.show_users({{"Anna", "192.0.2.11"}, {"Bea", "192.0.2.12"}});
        // With no service the capabilities question fails, then the Notify sent after it, and that
        // second failure leads to the balloon.
        client.notify("Messaggio privato", "Bea: psst", "Bea");
        auto balloon = [] {
            // The toolkit's balloon class is not public, so it is found by name among the
            // top-level widgets.
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QBalloonTip") && w->isVisible()) return w;
            return static_cast<QWidget*>(nullptr);
        };
        // Kept in a variable instead of verified here: a failed check would return at once and
        // leave std::cout writing to a stream that is gone.
        bool shown = QTest::qWaitFor([&] { return balloon() != nullptr; }, 5000);
        std::cout.rdbuf(old);
        QVERIFY(shown);
        // Nothing was printed, so the tray took the message and the failure report was not
        // reached.
        QCOMPARE(out.str(), std::string());
        screenshot("desktop-balloon");
        // A click on it opens the chat as a notification's would.
        QWidget* tip = balloon();
        click_at(tip->mapToGlobal(tip->rect().center()), 1);
        QTRY_VERIFY(client.window()->isVisible());
        QTRY_VERIFY(in_front(client.window()));
        // The sender comes from the balloon's own stored reply_to, not from that of a service
        // notification.
        QCOMPARE(client.window()->get_selected_user(), std::optional<std::string>("Bea"));
    }

    // A relay refused for its key is told even to a user looking at the
    // window, where a message from others is not.
    void a_warning_shows_with_the_window_in_front() {
        FakeNotifications fake;
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-warning");
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &fake,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        DeskClient client;
        client.window()->show();
        client.window()->activateWindow();
        QTRY_VERIFY(in_front(client.window()));
        // The counterpart first: in this same state an ordinary message gives no call.
        client.notify("Messaggio pubblico", "Anna: ciao", "");
        QTest::qWait(300);
        QCOMPARE(fake.calls.size(), 0);
        // Same window and focus as above, so the one call that arrives is the warning's.
        client.warn("Server non riconosciuto", "Impronta del server diversa da quella conosciuta: connessione rifiutata");
        QTRY_COMPARE(fake.calls.size(), 1);
        QCOMPARE(fake.calls[0].summary, QString("Quorvo - Server non riconosciuto"));

        bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-warning");
    }

    // A service that renders markup in bodies gets them escaped; a
    // notification still on screen is replaced by the next one, and one the
    // service closed is not.
    void markup_escaped_and_notifications_replaced() {
        FakeNotifications fake;
        // body-markup is the entry that turns escaping on; the client reads it once, before its
        // first notification.
        fake.capabilities = {"body", "body-markup", "body-hyperlinks"};
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-markup");
        QVERIFY(bus.registerObject("/org/freedesktop/Notifications", &fake,
                                   QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
        QVERIFY(bus.registerService("org.freedesktop.Notifications"));

        DeskClient client;
        client.window()->hide();
        client.notify("Messaggio pubblico", "Anna: <a href=\"http://x\">clic</a> & <b>grassetto</b>", "");
        QTRY_COMPARE(fake.calls.size(), 1);
        // Quotes stay as they are: only the ampersand and the angle brackets are replaced.
        QCOMPARE(fake.calls[0].body, QString("Anna: &lt;a href=\"http://x\"&gt;clic&lt;/a&gt; &amp; &lt;b&gt;grassetto&lt;/b&gt;"));
        QCOMPARE(fake.calls[0].replaces, 0u);

        client.notify("Messaggio privato", "Bea: psst", "Bea");
        QTRY_COMPARE(fake.calls.size(), 2);
        QCOMPARE(fake.calls[1].replaces, 1u);  // the first is still on screen
        QCOMPARE(fake.calls[1].body, QString("Bea: psst"));

        // Closing id 2, the one on screen, makes the client forget it, so the next call asks to
        // replace 0.
        emit fake.NotificationClosed(2, 1);  // it expired
        // The signal has to cross the bus before the next notification is sent.
        QTest::qWait(200);
        client.notify("Messaggio pubblico", "Anna: di nuovo", "");
        QTRY_COMPARE(fake.calls.size(), 3);
        QCOMPARE(fake.calls[2].replaces, 0u);

        // A burst while the service is answering: the newest goes out, not every one.
        for (int i = 0; i < 200; ++i) client.notify("Messaggio pubblico", "Anna: " + std::to_string(i), "");
        QTRY_VERIFY(!fake.calls.isEmpty() && fake.calls.last().body == "Anna: 199");
        QTest::qWait(200);
        QVERIFY2(fake.calls.size() < 3 + 200, qPrintable(QString("%1 calls").arg(fake.calls.size())));
        QCOMPARE(fake.asked, 1);  // capabilities asked once

        bus.unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus("fake-markup");
    }

    void exit_item_ends_without_asking() {
        DeskClient client;
        client.start_tray();
        // Sets the connected look directly, without a server; it also changes the exit item's
        // text.
        client.tray().update_tray_icon(true);
        show_in_front(client.window());
        QTRY_VERIFY(in_the_tray(client));
        QTest::qWait(200);
        screenshot("desktop-connected-look");
        // Ready to press No, so a question would be noted in shown and the refusal could keep the
        // window alive.
        DialogAnswer asked(QMessageBox::No);
        QMenu* menu = open_tray_menu(client);
        QVERIFY(menu);
        choose(menu, "Disconnetti e chiudi");
        // window() turns null when the window is deleted, which happens from the queue after the
        // click.
        QTRY_VERIFY(client.window() == nullptr);
        QVERIFY(!client.tray().icon()->isVisible());
        QVERIFY(!asked.shown);
    }
};

QTEST_MAIN(DesktopTest)
#include "test_desktop.moc"
