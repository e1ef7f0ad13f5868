// quorvo-hub: the relay server and its console window.
#include <memory>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "hub/core/hub.h"
#include "hub/ui/console_window.h"
#include "net/socket.h"

int main(int argc, char** argv) {
    net::startup();
    net::raise_descriptor_limit();  // every client holds a descriptor
    QApplication app(argc, argv);
    // The toolkit's own words (dialog buttons) in Italian, like the rest.
    QTranslator toolkit_texts;
    if (toolkit_texts.load(QLocale(QLocale::Italian), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&toolkit_texts);

    auto relay = std::make_unique<hub::Hub>(nullptr, ".");
    console::ConsoleWindow window(*relay, QDir::current().filePath(QStringLiteral("quorvo-hub.ini")));
    relay->ui = &window;  // before any relay thread exists: they start with "Avvia Server"
    window.open();

    int status = app.exec();
    // Closing the window ends the program: the relay ends quietly, without a
    // stop's lines, and its threads are waited for before the window they report to goes.
    relay.reset();
    return status;
}
