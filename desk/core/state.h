#pragma once
// The client's program-wide state: one object, owned by main() and handed by
// reference to whatever acts on it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "protocol/messages.h"

namespace desk {

class Network;
struct Connection;
struct BeaconSocket;
struct RetryTimer;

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

struct DeskState {
    DeskState();
    // Ends the network thread (stop_network) before anything it uses goes.
    ~DeskState();
    DeskState(const DeskState&) = delete;
    DeskState& operator=(const DeskState&) = delete;

    // Every socket of the client lives on this network's thread; declared
    // before the sockets, so it outlives them.
    std::unique_ptr<Network> network;

    // The one value of the connection; changed only through set_link, which
    // tells the window.
    std::atomic<Link> link{Link::idle};
    // Set while the reconnect loop runs.
    std::atomic<bool> reconnecting{false};
    // The current connection; replaced and closed on the UI thread only. Its
    // reading and writing on the network thread keep references of their own.
    std::shared_ptr<Connection> client;
    // The attempt under way, which becomes `client` when it succeeds; UI thread only.
    std::shared_ptr<Connection> attempt;
    // Numbers each attempt; UI thread only.
    unsigned long attempts = 0;
    // The argument of the last disconnect; UI thread only.
    bool disconnecting = false;

    // What the IP entry held at the last press of the connect button (or at start-up).
    std::mutex typed_lock;
    std::string typed = "auto";

    // The display name sent in JOIN; written by any thread that requests a connection.
    std::mutex username_lock;
    std::string username;

    // Guards server_ip and server_port together; held for table work only,
    // never across a socket call or a file read.
    std::mutex address_lock;
    ServerAddress address;

    // Written by the network thread (the relay's YOU), read by the UI thread.
    std::mutex identity_lock;
    Identity identity;

    // The beacon listener's socket, once udp_listener has bound it.
    std::shared_ptr<BeaconSocket> beacons;
    // The reconnect loop's wait between its checks; network thread only.
    std::unique_ptr<RetryTimer> retry;
};

inline bool is_connected(const DeskState& state) { return state.link == Link::connected; }

// Copies of the guarded parts, each taken under its lock.
ServerAddress current_address(DeskState& state);
void store_address(DeskState& state, const ServerAddress& address);
Identity current_identity(DeskState& state);

// Closes the current connection, if any, ignoring failures. UI thread.
void close_client(DeskState& state);

// Closes the attempt, the connection and the beacon listener, ends the
// reconnect loop, and waits for the network thread to end; the connection
// counts as idle from then on (the window is not told). Once only: later
// network work is dropped.
void stop_network(DeskState& state);

}  // namespace desk
