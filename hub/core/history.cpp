#include "hub/core/history.h"

#include <algorithm>

namespace hub {

void append_history(History& history, HistoryEntry entry) {
    std::lock_guard g(history.lock);
    if (history.size == history.blocks.size() * History::block_size)
        history.blocks.push_back(std::make_unique<History::Block>());
    (*history.blocks.back())[history.size % History::block_size] = std::move(entry);
    ++history.size;
}

std::vector<HistoryEntry> history_since(History& history, std::size_t from, std::size_t at_most) {
    std::vector<const History::Block*> blocks;
    std::size_t end;
    {
        std::lock_guard g(history.lock);
        if (from >= history.size || at_most == 0) return {};
        end = from + std::min(history.size - from, at_most);
        for (std::size_t b = from / History::block_size; b * History::block_size < end; ++b)
            blocks.push_back(history.blocks[b].get());
    }
    // Entries below `end` are never written again: safe to read unlocked.
    std::vector<HistoryEntry> out;
    out.reserve(end - from);
    std::size_t first_block = from / History::block_size;
    for (std::size_t i = from; i < end; ++i)
        out.push_back((*blocks[i / History::block_size - first_block])[i % History::block_size]);
    return out;
}

std::size_t history_size(History& history) {
    std::lock_guard g(history.lock);
    return history.size;
}

}  // namespace hub
