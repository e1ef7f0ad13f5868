#pragma once
// What a desk that asked is owed when it comes back, who is away, and what
// becomes of a private message to someone away: the relay's rules over its
// message store. Every function runs on the relay's I/O thread, which owns
// the store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/core/message_store.h"

namespace hub {

// An away name is listed this long after it was last seen.
inline constexpr std::int64_t away_listed_ms = 30LL * 24 * 3600 * 1000;

// The lines for a desk coming back under `name_key` that has every message
// up to `last_id`: the public messages after it (within a day, the newest
// 500) and the private ones kept for it (the newest 1,000), in the order they
// were relayed, then EARLIER_END. Nothing up to `last_id` comes twice.
std::vector<std::string> catch_up_lines(MessageStore& store, const std::string& name_key, std::int64_t last_id,
                                        std::int64_t now_ms);

// The AWAY line: names seen lately that are not among `online_keys`
// (lower-cased), as they registered.
std::string away_line(MessageStore& store, const std::vector<std::string>& online_keys, std::int64_t now_ms);

// A private message to a name that is not online: sealed to the desk that
// owns the name, when one was seen lately, and ready for the round's store
// write; nothing when nobody can receive it.
std::optional<StoredMessage> kept_for_absent(MessageStore& store, std::string_view sender, const std::string& target_key,
                                             std::string_view text, std::int64_t now_ms);

}  // namespace hub
