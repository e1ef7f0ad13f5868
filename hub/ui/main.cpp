// quorvo-hub: the relay server and its console window, or the relay alone (--headless).
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "hub/ui/console_window.h"
#include "hub/ui/headless.h"
#include "net/socket.h"

namespace {

const char help_text[] = R"(Usage: quorvo-hub [--headless]

The relay of the Quorvo office chat. Without options it opens the console
window, with the relay stopped until "Avvia Server" is pressed.

  --headless  The relay alone, without a window and without a display, as a
              system service runs it. The relay starts at once and every line
              the console would log goes to standard output, one line each,
              as the console's masked view shows it: message texts as
              asterisks, control characters as blanks, so that no user can
              forge a line. SIGTERM or SIGINT stops the relay as "Stop
              Server" does, so "SERVER FERMATO" is the last line, and the
              exit status is 0. When TCP port 5000 cannot be bound, one line
              on standard error says why and the exit status is 1.
  -h, --help  This text.

The working folder is the current directory: users.xml (the aliases) is read
from it at every join, and the console keeps its viewer PIN in quorvo-hub.ini
there.
)";

enum class Mode { console, headless, help, wrong };

// Arguments other than these two stay the toolkit's, as they always were,
// unless the relay runs alone: then there is no toolkit to take them.
Mode mode_of(int argc, char** argv) {
    bool headless = false, other = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Mode::help;
        if (std::strcmp(argv[i], "--headless") == 0)
            headless = true;
        else
            other = true;
    }
    if (headless) return other ? Mode::wrong : Mode::headless;
    return Mode::console;
}

}  // namespace

int main(int argc, char** argv) {
    const Mode mode = mode_of(argc, argv);
    if (mode == Mode::help) {
        std::fputs(help_text, stdout);
        return 0;
    }
    if (mode == Mode::wrong) {
        std::fputs("quorvo-hub: --headless takes no other arguments; see quorvo-hub --help\n", stderr);
        return 2;
    }
    net::raise_descriptor_limit();  // every client holds a descriptor
    if (mode == Mode::headless) return hub_ui::run_headless();

    QApplication app(argc, argv);
    // The toolkit's own words (dialog buttons) in Italian, like the rest.
    QTranslator toolkit_texts;
    if (toolkit_texts.load(QLocale(QLocale::Italian), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        app.installTranslator(&toolkit_texts);

    // Closing the window ends the program: the relay ends quietly with it, without a stop's lines.
    hub_ui::ConsoleWindow window({}, QDir::current().filePath(QStringLiteral("quorvo-hub.ini")));
    window.open();
    return app.exec();
}
