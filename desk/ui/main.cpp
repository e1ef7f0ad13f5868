// quorvo-desk: the chat client.
#include <cstdio>

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "desk/ui/arguments.h"
#include "desk/ui/desk_client.h"
#include "desk/ui/instance.h"

int main(int argc, char** argv) {
    QStringList raw;
    for (int i = 0; i < argc; ++i) raw << QString::fromLocal8Bit(argv[i]);
    const desk::DeskArguments arguments = desk::read_desk_arguments(raw);
    switch (arguments.action) {
        case desk::DeskAction::help:
        case desk::DeskAction::version: std::fputs(qPrintable(arguments.text), stdout); return 0;
        case desk::DeskAction::wrong: std::fprintf(stderr, "%s\n", qPrintable(arguments.text)); return 2;
        case desk::DeskAction::run: break;
    }

    QApplication app(argc, argv);
    // The toolkit's own words (dialog buttons) in Italian, like the rest.
    QTranslator toolkit_texts;
    if (toolkit_texts.load(QLocale(QLocale::Italian), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&toolkit_texts);
    auto instance_lock = desk::check_single_instance();
    if (!instance_lock) return 0;

    desk::DeskClient client;
    // Only the window keeps the program alive: hidden in the tray it still runs,
    // destroyed it ends.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(client.window(), &QObject::destroyed, &app, &QCoreApplication::quit);
    client.start_beacon_listener();
    client.start_tray();
    client.schedule_auto_connect();
    return app.exec();
}
