/*
 * Keeps a bounded, numbered log of chat lines in memory and renders entries as text. Each entry
 * packs its fields into one string, and entries sit in fixed-size blocks. Appending happens under
 * the lock, while readers take shared block pointers under it and copy the entries after releasing
 * it.
 */
#include "hub/core/history.h"

#include <algorithm>
#include <iterator>
#include <limits>


namespace hub {

HistoryEntry::HistoryEntry(const EntryFields& f) : kind_(f.kind) {
    std::string_view fields[] = {f.time, f.sender, f.address, f.target, f.text};
    constexpr std::size_t most = std::numeric_limits<std::uint16_t>::max();
    std::size_t size = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
        // The fields before the text share 65535 bytes, the most an end offset can hold, and each
        // gets what the earlier ones left: after a time of 8 bytes and a sender of 5, the address
        // may take 65522.
        fields[i] = fields[i].substr(0, most - size);
        size += fields[i].size();
    }
    data_.reserve(size + f.text.size());
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        data_ += fields[i];
        if (i < ends_.size()) ends_[i] = static_cast<std::uint16_t>(data_.size());
    }
}

// With ends 8, 13, 22 and 22, field 1 is bytes 8 to 12, field 3 is empty and field 4 runs from 22
// to the end.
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

void History::append(HistoryEntry entry) {
    std::vector<std::shared_ptr<Block>> dropped;  // freed after the lock
    std::lock_guard g(lock_);
    const std::size_t in_block = end_ % block_size;
    if (in_block == 0) blocks_.push_back(std::make_shared<Block>());
    // Only this slot is written, and only before `end_` counts it.
    (*blocks_.back())[in_block] = std::move(entry);
    ++end_;
    // With keep_ at 1000000 and end_ at 1000005, first_ becomes 5; until end_ passes keep_ it
    // stays 0.
    first_ = std::max(first_, end_ - std::min(end_, keep_));
    // A block goes only when its last line is too old: block 0 is dropped once first_ reaches
    // 1024.
    while (first_ >= (first_block_ + 1) * block_size) {
        dropped.push_back(std::move(blocks_.front()));
        blocks_.pop_front();
        ++first_block_;
    }
}

HistorySlice History::slice(std::size_t from, std::size_t at_most) const {
    std::vector<std::shared_ptr<const Block>> blocks;
    HistorySlice out;
    std::size_t end;
    {
        std::lock_guard g(lock_);
        from = std::max(from, first_);
        out.first = from;
        if (from >= end_ || at_most == 0) return out;
        // Limiting the count before adding keeps the sum from overflowing when at_most is
        // SIZE_MAX.
        end = from + std::min(end_ - from, at_most);
        for (std::size_t b = from / block_size; b * block_size < end; ++b) blocks.push_back(blocks_[b - first_block_]);
    }
    // Entries below `end` are never written again: safe to read unlocked.
    out.entries.reserve(end - from);
    const std::size_t first_block = from / block_size;
    for (std::size_t i = from; i < end; ++i) out.entries.push_back((*blocks[i / block_size - first_block])[i % block_size]);
    return out;
}

std::vector<HistoryEntry> History::since(std::size_t from, std::size_t at_most) const {
    return slice(from, at_most).entries;
}

HistoryBounds History::bounds() const {
    std::lock_guard g(lock_);
    return {first_, end_};
}

std::size_t History::blocks_held() const {
    std::lock_guard g(lock_);
    return blocks_.size();
}

}  // namespace hub
