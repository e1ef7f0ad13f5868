// server.txt as a user might leave it: read from the working directory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "desk/core/discovery.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char dir[] = "/tmp/quorvo-fuzz-XXXXXX";
    // The reader takes no path, so the process moves into a fresh directory once, before the first
    // input.
    if (!mkdtemp(dir) || chdir(dir) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen("server.txt", "wb");
    if (!f) std::abort();
    std::fwrite(data, 1, size, f);
    // Closing flushes the bytes to disk; the read below would otherwise miss what is still
    // buffered.
    std::fclose(f);
    auto found = desk::get_server_from_file();
    if (found && (!found->ip || found->ip->find(':') != std::string::npos)) __builtin_trap();
    return 0;
}
