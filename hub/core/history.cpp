#include "hub/core/history.h"

namespace hub {

void append_history(History& history, HistoryEntry entry) {
    std::lock_guard g(history.lock);
    history.entries.push_back(std::move(entry));
}

std::vector<HistoryEntry> history_since(History& history, std::size_t from) {
    std::lock_guard g(history.lock);
    if (from >= history.entries.size()) return {};
    return {history.entries.begin() + static_cast<std::ptrdiff_t>(from), history.entries.end()};
}

}  // namespace hub
