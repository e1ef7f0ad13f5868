/*
 * Turns the command line into one action with the text or settings file that goes with it, and
 * leaves printing and exiting to the caller. Errors are settled first, then help and version, then
 * the ways to run; each early return leaves the later checks unmade.
 */
#include "hub/ui/arguments.h"

#include <QCommandLineParser>

namespace hub_ui {
namespace {

const char description[] =
    "The relay of the Quorvo office chat. Without options it opens the console\n"
    "window, with the relay stopped until \"Avvia Server\" is pressed. The working\n"
    "folder is the current directory: users.xml (the aliases) is read from it at\n"
    "every join; the console keeps its viewer PIN and its [relay] settings in\n"
    "quorvo-hub.ini there, and the relay its key in quorvo-hub.key.";

}  // namespace

HubArguments read_hub_arguments(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(description));
    const QCommandLineOption help({"h", "help"}, "This text.");
    const QCommandLineOption version({"v", "version"}, "The program's version.");
    const QCommandLineOption headless(
        "headless",
        "The relay alone, without a window or a display, as the system service runs it: it starts at once and "
        "logs to standard output, message texts masked. SIGTERM or SIGINT stops it; a start that fails exits "
        "with status 1.");
    const QCommandLineOption config("config", "Reads the relay's settings from <file> (with --headless).", "file");
    const QCommandLineOption fingerprint(
        "fingerprint", "Prints the fingerprint of the relay's key, making the key first if there is none, and exits.");
    parser.addOptions({help, version, headless, config, fingerprint});

    HubArguments out;
    const QString program = QStringLiteral("quorvo-hub");
    // parse() reports an unknown option or a missing value by returning false, where process()
    // would print and end the program itself. An error here wins even when --help is also given.
    if (!parser.parse(arguments)) {
        out.action = HubAction::wrong;
        out.text = program + ": " + parser.errorText() + " See " + program + " --help.";
        return out;
    }
    if (!parser.positionalArguments().isEmpty()) {
        out.action = HubAction::wrong;
        out.text = program + ": unexpected argument '" + parser.positionalArguments().first() + "'. See " +
                   program + " --help.";
        return out;
    }
    if (parser.isSet(help)) {
        out.action = HubAction::help;
        // The parser names whatever binary runs it; the help names the program.
        QString text = parser.helpText();
        // Replaces the first line of the parser's text, the usage line, and keeps everything from
        // its line break on.
        out.text = "Usage: " + program + " [options]" + text.mid(text.indexOf('\n'));
        return out;
    }
    if (parser.isSet(version)) {
        out.action = HubAction::version;
        out.text = program + " " + QStringLiteral(QUORVO_VERSION) + "\n";
        return out;
    }
    // Empty when --config was not given, which is also what the default console action carries.
    out.config_file = parser.value(config);
    // --fingerprint wins over --headless when both are given.
    if (parser.isSet(fingerprint)) out.action = HubAction::fingerprint;
    else if (parser.isSet(headless)) out.action = HubAction::headless;
    // Tests the action chosen, not the --headless option: "--fingerprint --headless --config x" is
    // refused too, since its action is fingerprint.
    if (parser.isSet(config) && out.action != HubAction::headless) {
        out.action = HubAction::wrong;
        // A refused command line hands back no settings file, only its error.
        out.config_file.clear();
        out.text = program + ": --config goes with --headless (the console reads quorvo-hub.ini). See " + program +
                   " --help.";
    }
    return out;
}

}  // namespace hub_ui
