// What a client writes to the relay: each read as one message, cut characters carried over.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <QList>
#include <QString>

#include "hub/core/names.h"
#include "protocol/messages.h"
#include "protocol/text.h"

namespace {

// Nothing the relay registers or relays may start a line or reorder one in a view.
bool forges(const std::string& utf8) {
    for (char32_t c : QString::fromStdString(utf8).toUcs4())
        if (proto::forges_layout(c)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    proto::ClientReads reads;
    bool first = true;
    // Split the input into reads of at most 1024 bytes at every 0x00 byte, like TCP might.
    while (!all.empty()) {
        std::size_t cut = std::min<std::size_t>(all.find('\0') == std::string_view::npos ? all.size() : all.find('\0') + 1,
                                                proto::server_read_size);
        auto msg = reads.next(all.substr(0, cut));
        all.remove_prefix(cut);
        if (!msg) continue;
        auto m = proto::read_client_message(*msg, first);
        first = false;
        if (m.kind == proto::ClientKind::undecodable) continue;
        std::string name = hub::clean_name(m.name);
        if (name.find_first_of("|,;\n\r") != std::string::npos || forges(name) || !proto::is_valid_utf8(name) ||
            proto::code_points(name) > hub::max_name_chars)
            __builtin_trap();
        for (const std::string* field : {&m.text, &m.target}) {
            std::string text = hub::clean_text(*field);
            if (forges(text) || !proto::is_valid_utf8(text)) __builtin_trap();
        }
    }
    return 0;
}
