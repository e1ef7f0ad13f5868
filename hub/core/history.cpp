#include "hub/core/history.h"

#include <algorithm>
#include <limits>

namespace hub {

HistoryEntry user_entry(const std::string& head, const std::string& text) {
    // A head longer than the offset can say is taken as text: hidden, not shown.
    auto at = head.size() <= std::numeric_limits<std::uint32_t>::max() ? std::uint32_t(head.size()) : 0;
    return {head + text, MsgType::user, at};
}

void append_history(History& history, HistoryEntry entry) {
    std::vector<std::shared_ptr<History::Block>> dropped;  // freed after the lock
    {
        std::lock_guard g(history.lock);
        const std::size_t in_block = history.end % History::block_size;
        if (in_block == 0) history.blocks.push_back(std::make_shared<History::Block>());
        // Only this slot is written, and only before `end` counts it.
        (*history.blocks.back())[in_block] = std::move(entry);
        ++history.end;
        history.first = std::max(history.first, history.end - std::min(history.end, history.keep));
        while (history.first >= (history.first_block + 1) * History::block_size) {
            dropped.push_back(std::move(history.blocks.front()));
            history.blocks.pop_front();
            ++history.first_block;
        }
    }
}

HistorySlice history_slice(History& history, std::size_t from, std::size_t at_most) {
    std::vector<std::shared_ptr<const History::Block>> blocks;
    HistorySlice out;
    std::size_t end;
    {
        std::lock_guard g(history.lock);
        from = std::max(from, history.first);
        out.first = from;
        if (from >= history.end || at_most == 0) return out;
        end = from + std::min(history.end - from, at_most);
        for (std::size_t b = from / History::block_size; b * History::block_size < end; ++b)
            blocks.push_back(history.blocks[b - history.first_block]);
    }
    // Entries below `end` are never written again: safe to read unlocked.
    out.entries.reserve(end - from);
    const std::size_t first_block = from / History::block_size;
    for (std::size_t i = from; i < end; ++i)
        out.entries.push_back((*blocks[i / History::block_size - first_block])[i % History::block_size]);
    return out;
}

std::vector<HistoryEntry> history_since(History& history, std::size_t from, std::size_t at_most) {
    return history_slice(history, from, at_most).entries;
}

HistoryBounds history_bounds(History& history) {
    std::lock_guard g(history.lock);
    return {history.first, history.end};
}

}  // namespace hub
