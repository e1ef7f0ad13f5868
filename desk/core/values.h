#pragma once
// Plain values the client's core hands to its window and its tests.

#include <optional>
#include <string>

#include "protocol/messages.h"

namespace desk {

// Where the relay is believed to be. An empty ip counts as no address.
struct ServerAddress {
    std::optional<std::string> ip;
    long port = proto::chat_port;
    bool operator==(const ServerAddress&) const = default;
};

// The name and address the relay registered for this client.
struct Identity {
    std::optional<std::string> my_name;
    std::optional<std::string> my_ip;
};

// Where the connection stands. An attempt is searching from its request
// until it comes due 800 ms later, then connecting until it ends.
enum class Link { idle, searching, connecting, connected, waiting_to_retry };

// Whom the next message goes to: everyone, the selected user, or the user
// who was selected until they left (the text then waits for a second press).
struct Addressee {
    enum class Kind { everyone, user, gone };
    Kind kind = Kind::everyone;
    std::string name;
    bool operator==(const Addressee&) const = default;
};

enum class SendResult {
    sent,     // handed to the connection: the window empties the entry
    kept,     // no text or no connection: nothing happens
    refused,  // its addressee left: said so, the text stays for a second press
};

}  // namespace desk
