// Which users the online list shows: all but oneself, in the order of every user list.
#include <QTest>

#include "desk/core/users.h"
#include "protocol/user_list.h"

using desk::Identity;
using proto::UserEntry;

namespace {

// "name@ip;name@ip" keeps the table readable.
std::vector<UserEntry> entries(const QString& text) {
    std::vector<UserEntry> out;
    for (const QString& e : text.split(';', Qt::SkipEmptyParts)) {
        auto parts = e.split('@');
        out.push_back({parts[0].toStdString(), parts.value(1).toStdString()});
    }
    return out;
}

std::optional<std::string> opt(const QString& s) {
    if (s == "<none>") return std::nullopt;
    return s.toStdString();
}

}  // namespace

class UsersTest : public QObject {
    Q_OBJECT

private slots:
    void shown_users_data() {
        QTest::addColumn<QString>("received");
        QTest::addColumn<QString>("my_name");  // "<none>" while unknown
        QTest::addColumn<QString>("my_ip");
        QTest::addColumn<QStringList>("rows");
        QTest::newRow("the list's order") << "beta@1;Alfa@2;alfa@3" << "<none>" << "<none>"
                                          << QStringList{"Alfa [2]", "alfa [3]", "beta [1]"};
        QTest::newRow("own entry left out") << "Marta@10.0.0.2;Anna@10.0.0.1" << "Anna" << "10.0.0.1"
                                            << QStringList{"Marta [10.0.0.2]"};
        QTest::newRow("same name elsewhere stays") << "Anna@10.0.0.7;Anna@10.0.0.1" << "Anna" << "10.0.0.1"
                                                   << QStringList{"Anna [10.0.0.7]"};
        QTest::newRow("own name unknown: nothing left out") << "Anna@10.0.0.1" << "<none>" << "10.0.0.1"
                                                            << QStringList{"Anna [10.0.0.1]"};
        // The first entry equals the client's empty name and its address, so a plain comparison
        // would drop it. It stays because an empty name counts as unknown; its row starts with the
        // space that follows the name.
        QTest::newRow("empty own name counts as unknown") << "@10.0.0.1;Bea@10.0.0.2" << "" << "10.0.0.1"
                                                          << QStringList{" [10.0.0.1]", "Bea [10.0.0.2]"};
        QTest::newRow("empty list") << "" << "Anna" << "10.0.0.1" << QStringList{};
    }
    void shown_users() {
        QFETCH(QString, received);
        QFETCH(QString, my_name);
        QFETCH(QString, my_ip);
        QFETCH(QStringList, rows);
        auto shown = desk::users_to_show(entries(received), Identity{opt(my_name), opt(my_ip)});
        QStringList got;
        // Comparing finished rows checks the selection, the order and the row's format at once.
        for (const auto& u : shown) got << QString::fromStdString(proto::user_row(u));
        QCOMPARE(got, rows);
    }
};

QTEST_GUILESS_MAIN(UsersTest)
#include "test_users.moc"
