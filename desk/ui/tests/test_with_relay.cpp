// The chat window on a real X desktop (tests/tools/x-session) against the
// real relay in the private LAN: other users are scripted clients on hosts
// h1 and h2. What the user sees while others join, leave and write.
#include <QTest>

#include <QLineEdit>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>

#include <optional>

#include "desk/ui/desk_client.h"
#include "lan.h"
#include "other_program.h"
#include "relay.h"
#include "script_client.h"
#include "widgets.h"
#include "widgets/log_view.h"

using desk::DeskClient;
using testing_support::child;
using testing_support::ScriptClient;

namespace {

void screenshot(const QString& name) {
    QProcess::execute("import", {"-window", "root", name + ".png"});
}

void activate(const QWidget* w) {
    QProcess::execute("xdotool", {"windowactivate", "--sync", QString::number(w->winId())});
}


// The last line of the chat view, without its time stamp.
QString last_line(const widgets::LogView* chat) {
    QStringList lines = chat->text().split('\n', Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().section("] ", 1);
}

QString selected_text(const QListWidget* list) {
    auto s = list->selectedItems();
    return s.isEmpty() ? QString() : s.first()->text();
}

// Reads a scripted client's lines until one starts with `prefix`.
std::optional<std::string> line_starting(ScriptClient& c, const std::string& prefix, int timeout_ms = 5000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < until) {
        auto l = c.line(200);
        if (l && l->starts_with(prefix)) return l;
    }
    return std::nullopt;
}

// The desk, its window's controls, connected to the relay at the LAN's own address.
struct Desk {
    DeskClient client;
    QLineEdit* ip_entry = child<QLineEdit>(client.window(), "ip_entry");
    QPushButton* toggle_btn = child<QPushButton>(client.window(), "toggle_btn");
    QListWidget* user_list = child<QListWidget>(client.window(), "user_list");
    QLineEdit* entry = child<QLineEdit>(client.window(), "entry");
    widgets::LogView* chat = child<widgets::LogView>(client.window(), "chat");

    bool connect() {
        ip_entry->setText(QString::fromStdString(lan::hub_ip()));
        QTest::mouseClick(toggle_btn, Qt::LeftButton);
        return QTest::qWaitFor([&] { return toggle_btn->text() == "Disconnetti"; }, 5000);
    }
    bool rows(int n) {
        return QTest::qWaitFor([&] { return user_list->count() == n; }, 5000);
    }
    void select(const QString& prefix) {
        for (int i = 0; i < user_list->count(); ++i)
            if (user_list->item(i)->text().startsWith(prefix))
                QTest::mouseClick(user_list->viewport(), Qt::LeftButton, {},
                                  user_list->visualItemRect(user_list->item(i)).center());
    }
    void type_and_send(const QString& text) {
        if (!text.isEmpty()) QTest::keyClicks(entry, text);
        QTest::keyClick(entry, Qt::Key_Return);
    }
};

}  // namespace

class WithRelayTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        if (!lan::inside() || lan::host_ips().size() < 2) qFatal("run this test through tests/tools/lan-run --hosts 2");
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
    }

    // Marta is picked; Bruno joins and leaves while the user types: the
    // message still goes to Marta alone. Then Marta leaves before the next
    // one: it is not sent, the text waits, and a second press sends it to
    // everyone.
    void a_private_message_stays_private() {
        testing_support::TestRelay relay;
        Desk desk;
        desk.client.window()->show();
        QVERIFY(desk.connect());
        ScriptClient marta(1, lan::hub_ip(), "JOIN|Marta");
        QVERIFY(desk.rows(1));
        desk.select("Marta");
        const QString marta_row = "Marta [" + QString::fromStdString(lan::host_ips()[0]) + "]";
        QCOMPARE(selected_text(desk.user_list), marta_row);
        QTest::keyClicks(desk.entry, "solo per te");

        {
            ScriptClient bruno(2, lan::hub_ip(), "JOIN|Bruno");
            QVERIFY(desk.rows(2));
            QCOMPARE(selected_text(desk.user_list), marta_row);
        }
        QVERIFY(desk.rows(1));
        QCOMPARE(selected_text(desk.user_list), marta_row);
        desk.type_and_send("");
        auto got = line_starting(marta, "PMSG|");
        QVERIFY(got);
        QVERIFY2(got->ends_with("|solo per te"), got->c_str());

        ScriptClient carla(2, lan::hub_ip(), "JOIN|Carla");
        QVERIFY(desk.rows(2));
        QCOMPARE(selected_text(desk.user_list), marta_row);
        QTest::keyClicks(desk.entry, "ancora per te");
        marta.close();
        QVERIFY(desk.rows(1));
        QCOMPARE(selected_text(desk.user_list), QString());
        desk.type_and_send("");
        QTRY_COMPARE(last_line(desk.chat), QString("[SISTEMA] Marta non è più connesso: messaggio non inviato"));
        QCOMPARE(desk.entry->text(), QString("ancora per te"));
        QVERIFY(!line_starting(carla, "MSG|", 500));
        QTest::qWait(300);
        screenshot("with-relay-refused-send");

        desk.type_and_send("");
        got = line_starting(carla, "MSG|");
        QVERIFY(got);
        QVERIFY2(got->ends_with("|ancora per te"), got->c_str());
        QCOMPARE(desk.entry->text(), QString());
    }

    // While the window is behind another program, others' messages (not the
    // user's own) are counted in its title and on the tray icon; coming to
    // the front clears the count.
    void messages_missed_are_counted_until_the_window_comes_to_the_front() {
        testing_support::TestRelay relay;
        Desk desk;
        desk.client.start_tray();
        auto* w = desk.client.window();
        w->show();
        QVERIFY(desk.connect());
        ScriptClient marta(1, lan::hub_ip(), "JOIN|Marta");
        QVERIFY(desk.rows(1));
        const std::string me = desk.client.session().identity().my_name.value_or("");
        QVERIFY(!me.empty());
        activate(w);
        QTRY_VERIFY(w->isActiveWindow());
        QVERIFY(marta.send("MSG|Marta|visto subito"));
        QTRY_COMPARE(last_line(desk.chat), QString("Marta: visto subito"));
        QCOMPARE(w->windowTitle(), QString("Quorvo Client"));

        OtherProgram other;
        QTRY_VERIFY(!w->isActiveWindow());
        QVERIFY(marta.send("MSG|Marta|uno"));
        QTRY_COMPARE(last_line(desk.chat), QString("Marta: uno"));
        QVERIFY(marta.send("PMSG|Marta|" + me + "|due"));
        QTRY_COMPARE(last_line(desk.chat), QString("[PRIVATO] Marta: due"));
        QCOMPARE(desk.client.session().send("il mio", {}), desk::SendResult::sent);
        QTRY_COMPARE(last_line(desk.chat), QString::fromStdString(me + ": il mio"));
        QTRY_COMPARE(w->windowTitle(), QString("(2) Quorvo Client"));
        QCOMPARE(desk.client.tray().icon()->toolTip(), QString("Quorvo (Connesso) - 2 messaggi non letti"));
        QTest::qWait(300);
        screenshot("with-relay-unread");

        activate(w);
        QTRY_COMPARE(w->windowTitle(), QString("Quorvo Client"));
        QCOMPARE(desk.client.tray().icon()->toolTip(), QString("Quorvo (Connesso)"));
    }
};

QTEST_MAIN(WithRelayTest)
#include "test_with_relay.moc"
