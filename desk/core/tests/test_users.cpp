// The rows of the online-users list and the addressee a row names.
#include <QTest>

#include "desk/core/users.h"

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
        QTest::newRow("lower-case order, stable") << "beta@1;Alfa@2;alfa@3" << "<none>" << "<none>"
                                                  << QStringList{"Alfa [2]", "alfa [3]", "beta [1]"};
        QTest::newRow("equal in lower case keep join order") << "anna@9;ANNA@1;Anna@5" << "<none>" << "<none>"
                                                             << QStringList{"anna [9]", "ANNA [1]", "Anna [5]"};
        QTest::newRow("code points, not a dictionary") << QString::fromUtf8("\xC3\x89mile@1;zoe@2;Zack@3") << "<none>" << "<none>"
                                                       << QStringList{"Zack [3]", "zoe [2]", QString::fromUtf8("\xC3\x89mile [1]")};
        QTest::newRow("own entry left out") << "Marta@10.0.0.2;Anna@10.0.0.1" << "Anna" << "10.0.0.1"
                                            << QStringList{"Marta [10.0.0.2]"};
        QTest::newRow("same name elsewhere stays") << "Anna@10.0.0.7;Anna@10.0.0.1" << "Anna" << "10.0.0.1"
                                                   << QStringList{"Anna [10.0.0.7]"};
        QTest::newRow("own name unknown: nothing left out") << "Anna@10.0.0.1" << "<none>" << "10.0.0.1"
                                                            << QStringList{"Anna [10.0.0.1]"};
        QTest::newRow("empty own name counts as unknown") << "@10.0.0.1;Bea@10.0.0.2" << "" << "10.0.0.1"
                                                          << QStringList{" [10.0.0.1]", "Bea [10.0.0.2]"};
        QTest::newRow("empty list") << "" << "Anna" << "10.0.0.1" << QStringList{};
    }
    void shown_users() {
        QFETCH(QString, received);
        QFETCH(QString, my_name);
        QFETCH(QString, my_ip);
        QFETCH(QStringList, rows);
        auto shown = desk::user_rows(desk::users_to_show(entries(received), Identity{opt(my_name), opt(my_ip)}));
        QStringList got;
        for (const auto& r : shown) got << QString::fromStdString(r);
        QCOMPARE(got, rows);
    }

    void name_of_row_data() {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("name");  // "<none>": no addressee
        QTest::newRow("plain") << "Anna [10.0.0.1]" << "Anna";
        QTest::newRow("two words") << "Anna Rossi [10.0.0.1]" << "Anna Rossi";
        QTest::newRow("bracket inside the name cuts it") << "Anna [x] [10.0.0.1]" << "Anna";
        QTest::newRow("bracket without blank stays") << "Anna[x] [10.0.0.1]" << "Anna[x]";
        QTest::newRow("trimmed") << "  Anna  [10.0.0.1]" << "Anna";
        QTest::newRow("empty name") << " [10.0.0.1]" << "<none>";
        QTest::newRow("no bracket at all") << "Anna" << "Anna";
    }
    void name_of_row() {
        QFETCH(QString, row);
        QFETCH(QString, name);
        QCOMPARE(desk::name_of_row(row.toStdString()), opt(name));
    }
};

QTEST_GUILESS_MAIN(UsersTest)
#include "test_users.moc"
