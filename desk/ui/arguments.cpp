/*
 * Turns the command line into an action and a text, leaving the printing and exiting to the
 * caller. Errors are checked first, then help, then version: `--help --version` gives help, while
 * an unknown option beside --help gives wrong. If none applies, the defaults stand and the action
 * is run.
 */
#include "desk/ui/arguments.h"

#include <QCommandLineParser>

namespace desk {

DeskArguments read_desk_arguments(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The Quorvo office chat. It finds the relay by itself (its beacon, or the\n"
        "address in server.txt in the working folder), joins under the user's name\n"
        "and lives in the system tray."));
    const QCommandLineOption help({"h", "help"}, "This text.");
    const QCommandLineOption version({"v", "version"}, "The program's version.");
    parser.addOptions({help, version});

    const QString program = QStringLiteral("quorvo-desk");
    DeskArguments out;
    if (!parser.parse(arguments) || !parser.positionalArguments().isEmpty()) {
        out.action = DeskAction::wrong;
        QString why = parser.errorText();
        // A leftover positional argument is no parse error to Qt, so errorText() is empty and the
        // message is made here.
        if (why.isEmpty()) why = "Unexpected argument '" + parser.positionalArguments().first() + "'.";
        out.text = program + ": " + why + " See " + program + " --help.";
    } else if (parser.isSet(help)) {
        out.action = DeskAction::help;
        QString text = parser.helpText();  // names the binary that runs it: name the program
        out.text = "Usage: " + program + " [options]" + text.mid(text.indexOf('\n'));
    } else if (parser.isSet(version)) {
        out.action = DeskAction::version;
        out.text = program + " " + QStringLiteral(QUORVO_VERSION) + "\n";
    }
    return out;
}

}  // namespace desk
