// quorvo-hub: the relay server and its console window.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>

#include "hub/core/hub.h"
#include "hub/ui/console_window.h"
#include "net/socket.h"

int main(int argc, char** argv) {
    net::startup();
    QApplication app(argc, argv);

    hub::Hub hub(nullptr, ".");
    console::ConsoleWindow window(hub, QDir::current().filePath(QStringLiteral("quorvo-hub.ini")));
    hub.ui = &window;  // before any relay thread exists: they start with "Avvia Server"
    window.open();

    int status = app.exec();
    // Closing the window ends the program at once: no stop, and the relay's
    // threads must not hold it up in destructors.
    std::fflush(nullptr);
    std::_Exit(status);
}
