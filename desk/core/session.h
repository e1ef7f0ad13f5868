#pragma once
// The client's session with the relay: the one owner of the client's state
// (the connection, the address, the identity, the reconnect loop). Its
// window reaches it through these calls and hears from it through DeskUi.
//
// Threads: the public calls run on the UI thread unless said otherwise. Every
// socket lives on the network thread (Network): the connection's reads and
// writes, the attempt, the beacon listener and the reconnect loop's timer.
// Values both threads touch are atomics or sit under the lock named beside
// them; no lock is held across a socket call, a file read or a post.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desk/core/desk_ui.h"
#include "desk/core/relay_trust.h"
#include "desk/core/values.h"
#include "tls/context.h"

namespace desk {

class Network;
struct Connection;
struct BeaconSocket;
struct RetryTimer;
struct Dialled;

class Session {
public:
    // `ui` outlives the session. `trust`: where the trusted relay key is read.
    explicit Session(DeskUi& ui, TrustSources trust = default_trust_sources());
    // Stops the network before anything it uses goes.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // --- connection control (connection.cpp) ---
    // The connect button, with what the IP entry holds.
    void toggle(const std::string& typed);
    // Start-up's attempt, with the IP entry's text. If it fails, the
    // reconnect loop takes over, its first round 30 s later.
    void auto_connect(const std::string& typed);
    // Requests an attempt 800 ms later, unless one is under way or the client
    // is connected. UI thread or the network thread (the reconnect loop).
    void connect();
    // Tears the connection down; unless manual, the reconnect loop starts.
    void disconnect(bool manual = false);
    // Closes the current connection, if any, without a word to the window
    // (the program is ending), ignoring failures.
    void close_client();
    // Ends the reconnect loop, cancels the attempt, closes the connection and
    // the beacon listener, and waits for the network thread to end. Once
    // only; the connection counts as idle from then on (the window is not
    // told). Until it returns, the network thread may post to the window.
    void stop();

    // --- discovery (discovery.cpp) ---
    // Binds 0.0.0.0:5001 with address reuse and keeps the current address up
    // to date from the beacons heard until stop(). When the port cannot be
    // bound it says so on standard output and returns false at once.
    bool start_beacon_listener();
    // One datagram from the beacon port. Network thread. While the reconnect
    // loop waits, the first beacon of each wait starts an attempt at once.
    void hear_beacon(std::string_view datagram);
    // The address an attempt uses, in order: the typed address (unless blank
    // or "auto"), the current address, then server.txt. Stores what it chose
    // as the current address. No value when there is none anywhere.
    std::optional<ServerAddress> choose_address(const std::string& typed);

    // --- messages (session.cpp) ---
    // The message entry's Enter key and the send button. A write that fails
    // later ends the connection as lost.
    SendResult send(const std::string& text, const Addressee& to);
    // One line from the relay. False when a "YOU" or "USERS" line could not be
    // read: the caller reads again before the next line. Network thread.
    bool handle_line(const std::string& line);

    // --- what others may read, from any thread ---
    Link link() const { return link_; }
    bool connected() const { return link_ == Link::connected; }
    bool reconnecting() const { return reconnecting_; }
    Identity identity() const;
    ServerAddress address() const;
    // The relay key trusted now ("" none): what the "?" dialog shows.
    std::string trusted_fingerprint() const;
    // Forgets a relay key trusted on first use; false when a file names it.
    bool forget_relay();

private:
    friend class SessionPeer;  // the tests' own view

    // The one writer of link_; the window is told of every change unless
    // `tell` is off (the session is stopping). With `from` given, only from
    // one of those values (one atomic step): false, and nothing changed or
    // told, when the connection stood elsewhere.
    bool set_link(Link to, std::initializer_list<Link> from = {}, bool tell = true);

    // connection.cpp
    bool request_attempt(std::initializer_list<Link> from);
    void try_connect();
    void run_attempt(const std::string& typed, std::shared_ptr<Connection> c, std::error_code opened);
    void send_join(std::shared_ptr<Connection> c);
    void secure(std::shared_ptr<Connection> c, ServerAddress target);
    void join_plain(std::shared_ptr<Connection> c, ServerAddress target);
    void refuse(std::shared_ptr<Connection> c, const std::string& fingerprint);
    void report_attempt(Connection& c, const Dialled& r);
    void finish_attempt(std::shared_ptr<Connection> c, const Dialled& r);
    void attempt_failed();
    Link after_failure() const;
    void auto_reconnect(bool at_once = true);
    void reconnect_round();
    void reconnect_check(int check);
    bool leave_reconnect_loop();
    std::string typed_address();
    std::optional<ServerAddress> pinned_address();
    bool pinned_target(const ServerAddress& target);
    void remember_typed(const std::string& typed);
    std::string username();

    // session.cpp
    void receive(std::shared_ptr<Connection> c);
    void read_next(std::shared_ptr<Connection> c);
    void reading_ended(const Connection& c, bool relay_gone);
    void notify_unless_mine(const std::string& title, const std::string& sender, const std::string& text,
                            bool is_private);

    // discovery.cpp
    void listen_for_beacons(std::shared_ptr<BeaconSocket> b);

    DeskUi& ui_;
    // Every socket of the client lives on this network's thread; declared
    // before the sockets, so it outlives them.
    std::unique_ptr<Network> network_;

    std::atomic<Link> link_{Link::idle};
    // Set while the reconnect loop runs.
    std::atomic<bool> reconnecting_{false};
    // The current connection; replaced and closed on the UI thread only. Its
    // reading and writing on the network thread keep references of their own.
    std::shared_ptr<Connection> client_;
    // The attempt under way, which becomes client_ when it succeeds; UI thread only.
    std::shared_ptr<Connection> attempt_;
    // Numbers each attempt; UI thread only.
    unsigned long attempts_ = 0;
    // The attempt under way is start-up's; UI thread only.
    bool starting_ = false;
    // What the IP entry held when the attempt under way began; UI thread only.
    std::string attempt_typed_;
    // A beacon may start an attempt: set at each wait of the reconnect loop,
    // taken by the first beacon heard.
    std::atomic<bool> beacon_may_start_{false};

    // What the IP entry held at the last press of the connect button (or at start-up).
    std::mutex typed_lock_;
    std::string typed_ = "auto";

    // The display name sent in JOIN; written by any thread that requests a connection.
    std::mutex username_lock_;
    std::string username_;

    // Guards address_ (host and port together).
    mutable std::mutex address_lock_;
    ServerAddress address_;

    // Written by the network thread (the relay's YOU), read by the UI thread.
    mutable std::mutex identity_lock_;
    Identity identity_;

    // Which relay key is trusted; its own files and settings, read afresh each attempt.
    std::unique_ptr<RelayTrust> trust_;
    const tls::Context tls_;
    // The last connect to where the trusted key answered failed: the next
    // attempt goes where the beacon or server.txt says. Network thread only.
    bool pinned_failed_ = false;

    // The beacon listener's socket, once it is bound.
    std::shared_ptr<BeaconSocket> beacons_;
    // The reconnect loop's wait between its checks; network thread only.
    std::unique_ptr<RetryTimer> retry_;
};

}  // namespace desk
