/*
 * Checks whether standard output is the stream named in the environment, and formats a line for
 * the answer its caller passes on as `journal`.
 */
#include "hub/service/journal.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace hub_service {

bool output_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (!stream) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) != 0) return false;
    // Both numbers must match: the variable is inherited, so it can be set while standard output
    // leads elsewhere.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

std::string journal_line(std::string_view line, Priority priority, bool journal) {
    if (!journal) return std::string(line);
    return "<" + std::to_string(static_cast<int>(priority)) + ">" + std::string(line);
}

}  // namespace hub_service
