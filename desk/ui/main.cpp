// quorvo-desk: the chat client.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "desk/ui/desk_client.h"
#include "desk/ui/instance.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The toolkit's own words (dialog buttons) in Italian, like the rest.
    QTranslator toolkit_texts;
    if (toolkit_texts.load(QLocale(QLocale::Italian), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&toolkit_texts);
    auto instance_lock = desk::check_single_instance();
    if (!instance_lock) return 0;

    desk::DeskState state;
    desk::DeskClient client(state);
    // Only the window keeps the program alive: hidden in the tray it still runs,
    // destroyed it ends.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(client.window(), &QObject::destroyed, &app, &QCoreApplication::quit);
    client.start_beacon_listener();
    client.start_tray();
    client.schedule_auto_connect();
    return app.exec();
}
