#pragma once
// quorvo-desk's command line: --help and --version, which work without a
// display; anything else is refused before a window opens.

#include <QString>
#include <QStringList>

namespace desk {

enum class DeskAction { run, help, version, wrong };

struct DeskArguments {
    DeskAction action = DeskAction::run;
    QString text;  // what to print for help, version and wrong
};

// `arguments` as main() got them, the program's name first.
DeskArguments read_desk_arguments(const QStringList& arguments);

}  // namespace desk
