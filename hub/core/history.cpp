#include "hub/core/history.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "hub/core/hub.h"

namespace hub {

HistoryEntry::HistoryEntry(const EntryFields& f) : kind_(f.kind) {
    std::string_view fields[] = {f.time, f.sender, f.address, f.target, f.text};
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max();
    std::size_t size = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
        fields[i] = fields[i].substr(0, most - size);
        size += fields[i].size();
    }
    data_.reserve(size + f.text.size());
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        data_ += fields[i];
        if (i < ends_.size()) ends_[i] = static_cast<std::uint16_t>(data_.size());
    }
}

std::string_view HistoryEntry::field(std::size_t i) const {
    std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    std::size_t end = i < ends_.size() ? ends_[i] : data_.size();
    return std::string_view(data_).substr(begin, end - begin);
}

HistoryEntry system_entry(std::string_view text, std::string_view time) {
    return HistoryEntry({.kind = EntryKind::system, .time = time, .text = text});
}

std::string line_head(const HistoryEntry& e) {
    std::string head;
    if (!e.time().empty()) head.append(e.time()).append(" - ");
    auto who = [&] { head.append(e.sender()).append(" [").append(e.address()).append("]"); };
    switch (e.kind()) {
    case EntryKind::system: break;
    case EntryKind::connected: head += "CONNESSO: "; who(); break;
    case EntryKind::disconnected: head += "DISCONNESSO: "; who(); break;
    case EntryKind::message: who(); head += ": "; break;
    case EntryKind::private_message:
        head += "[PRIVATO] ";
        who();
        head.append(" -> ").append(e.target()).append(": ");
        break;
    }
    return head;
}

std::string plain_line(const HistoryEntry& e) { return line_head(e).append(e.text()); }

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

void log(Hub& hub, HistoryEntry entry) {
    append_history(hub.history, std::move(entry));
    if (hub.ui) hub.ui->line_logged();
}

void log(Hub& hub, std::string_view notice) { log(hub, system_entry(notice)); }

}  // namespace hub
