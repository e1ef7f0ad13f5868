/*
 * Turns stored messages into protocol lines for a returning desk, lists the names that are away,
 * and seals a private message for an absent one. Nothing is kept between calls: the caller
 * supplies the store and the clock, and kept_for_absent only builds the record, leaving the write
 * to its caller.
 */
#include "hub/core/catch_up.h"

#include <algorithm>

#include "identity/seal.h"
#include "protocol/catch_up.h"

namespace hub {

std::vector<std::string> catch_up_lines(MessageStore& store, const std::string& name_key, std::int64_t last_id,
                                        std::int64_t now_ms) {
    auto said = store.public_after(last_id, now_ms - catch_up_public_ms, catch_up_public_count);
    auto told = store.private_for(name_key, last_id, catch_up_private_count);
    std::vector<StoredMessage> all;
    all.reserve(said.size() + told.size());
    // std::merge needs both lists in ascending id order; public ids 3 and 7 with private id 5 come
    // out as 3, 5, 7.
    std::merge(said.begin(), said.end(), told.begin(), told.end(), std::back_inserter(all),
               [](const StoredMessage& a, const StoredMessage& b) { return a.id < b.id; });
    std::vector<std::string> lines;
    lines.reserve(all.size() + 1);
    for (const StoredMessage& m : all)
        lines.push_back(proto::build_earlier({m.id, m.at_ms, m.is_private, m.sender, m.text}));
    lines.push_back(proto::build_earlier_end(said.size(), told.size()));
    return lines;
}

std::string away_line(MessageStore& store, const std::vector<std::string>& online_keys, std::int64_t now_ms) {
    std::vector<std::string> away;
    for (const Presence& p : store.present_since(now_ms - away_listed_ms)) {
        bool online = false;
        for (const auto& key : online_keys) online = online || key == p.name_key;
        if (!online) away.push_back(p.name);
    }
    return proto::build_away(away);
}

std::optional<StoredMessage> kept_for_absent(MessageStore& store, std::string_view sender, const std::string& target_key,
                                             std::string_view text, std::int64_t now_ms) {
    auto owner = store.presence(target_key);
    // A name last seen exactly away_listed_ms ago still counts; without a sealing key there is
    // nothing to seal to.
    if (!owner || owner->last_seen_ms < now_ms - away_listed_ms || owner->sealing_public.empty()) return std::nullopt;
    auto sealed = identity::seal(owner->sealing_public, text);
    if (!sealed) return std::nullopt;
    // The record carries the sealed bytes, not the plain text.
    return StoredMessage{0, now_ms, true, std::string(sender), target_key, std::move(*sealed)};
}

}  // namespace hub
