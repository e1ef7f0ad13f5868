#pragma once
// Lines written to the journal carry their priority ("<3>" for an error), so
// that an administrator filtering by priority sees the relay's errors.
// Written to a terminal or a file, the lines stay as they are.

#include <string>
#include <string_view>

namespace hub_service {

enum class Priority { error = 3, warning = 4, info = 6 };

// True when standard output is the journal's stream (systemd says which in
// JOURNAL_STREAM, as "device:inode").
bool output_is_journal();

// The line as written: with its priority prefix when `journal` holds.
std::string journal_line(std::string_view line, Priority priority, bool journal);

}  // namespace hub_service
