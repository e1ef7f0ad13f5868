#pragma once
// What the client does with an open connection: sending and receiving.

#include <memory>
#include <optional>
#include <string>

#include "desk/core/desk_ui.h"
#include "desk/core/state.h"

namespace desk {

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

// The message entry's Enter key and the send button. UI thread. A write that
// fails later ends the connection as lost.
SendResult send(DeskState& state, DeskUi& ui, const std::string& text, const Addressee& to);

// Reads the connection on the network thread until it ends; returns at once.
// The end of a connection that is still the current one is handed to the UI
// thread as a lost connection.
void receive(DeskState& state, DeskUi& ui, std::shared_ptr<Connection> c);

// Handles one line from the relay. False when a "YOU" or "USERS" line could
// not be read: the caller reads again before the next line.
bool handle_line(DeskState& state, DeskUi& ui, const std::string& line);

}  // namespace desk
