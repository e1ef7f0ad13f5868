#pragma once
// quorvo-hub's command line. Read before anything else starts, without a
// display: --help and --version work over ssh and in a service.

#include <QString>
#include <QStringList>

namespace hub_ui {

enum class HubAction {
    console,      // the console window
    headless,     // the relay alone, its log on standard output
    fingerprint,  // print the relay's key fingerprint (making the key first) and exit
    help,
    version,
    wrong,        // `text` is a one-line error
};

struct HubArguments {
    HubAction action = HubAction::console;
    QString config_file;  // --config: the settings file; "" none
    QString text;         // what to print for help, version and wrong
};

// `arguments` as main() got them, the program's name first.
HubArguments read_hub_arguments(const QStringList& arguments);

}  // namespace hub_ui
