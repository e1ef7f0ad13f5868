#pragma once
// The relay without a window: the program-wide state that main() owns and
// every relay function acts on.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/steady_timer.hpp>

#include "hub/core/history.h"
#include "hub/core/outbox.h"
#include "protocol/messages.h"

namespace hub {

inline const std::string HOST = "0.0.0.0";
inline constexpr std::uint16_t PORT = proto::chat_port;

// How the relay reaches its console. The console posts each call to its UI
// thread; no call may wait for that thread.
struct HubUi {
    virtual ~HubUi() = default;
    virtual void line_logged() = 0;    // a history entry was added
    virtual void users_changed() = 0;  // the registry changed
    virtual void address_known(const std::string& ip, int port) = 0;
};

// Connections that have not joined yet each hold a descriptor and a little
// memory before anything is known of them. One office machine has one
// client, which opens one connection at a time: a few per address leave room
// for a quick reconnect. In all: a thousand desks coming back at once after a
// restart must fit (as many as the listen queue holds), while a flood of
// silent connections holds at most this many descriptors and a few MiB for
// the first-message time, far below the descriptor limit.
inline constexpr int max_joining_per_address = 4;
inline constexpr int max_joining = 1024;
// A client writes its join at once; a connection silent this long is closed.
inline constexpr std::chrono::seconds first_message_time{10};
// Connections the system has completed but the relay has not taken yet. A
// newcomer waits behind every one of them: under a flood a long queue is all
// refusals to work through first, so it is kept short. But a full queue
// turns every connection away for a second: a thousand desks coming back at
// once must fit.
inline constexpr int listen_backlog = 1024;
// Refused connections are logged at most this often, however many come.
inline constexpr std::chrono::seconds refusal_log_interval{60};
// A failed accept (no descriptors or memory for a moment) is tried again after this.
inline constexpr std::chrono::milliseconds accept_retry_time{100};

// Admissions of connections accepted whose handshake has not ended. Its own
// lock; never held with another one.
struct Joining {
    std::mutex lock;
    std::unordered_map<std::string, int> per_address;
    int count = 0;
    std::optional<std::chrono::steady_clock::time_point> refusal_logged;
};

struct UserRecord {
    ConnPtr conn;
    proto::UserEntry entry;
};

// The session registry. Lock order: `lock` before the history lock and before
// a connection's out_lock; never held across a socket call, a post or the
// alias lookup. The one queue write under it is a newcomer's "YOU", put in
// place before its name can be found.
struct Registry {
    std::mutex lock;
    std::vector<UserRecord> users;  // registration order
    std::unordered_map<std::string, ConnPtr> user_sockets;
    std::unordered_set<std::string> addresses;  // one session per address
    // The registered connections, which a broadcast takes with one copy of a
    // pointer. Built again by the first broadcast after a change, not by each
    // change: ten thousand joins in a row would copy it as many times.
    std::shared_ptr<const std::vector<ConnPtr>> clients;  // null: to be built
};

// A join or a leave waiting to be told to everyone.
struct Announcement {
    std::uint64_t run;
    std::string notice;  // the "SISTEMA" line
    ConnPtr newcomer;    // a join's connection: it reads once its join is told
};

// Joins and leaves are told in batches: one user list for all that changed
// since the last batch, then every notice in order. A thousand desks
// coming back at once then cost a few lists, not a list per join to each of
// them. Its own lock; never held with another one.
struct Announcements {
    std::mutex lock;
    std::vector<Announcement> pending;
    bool posted = false;  // a batch is on its way and takes all that is pending
    std::chrono::steady_clock::time_point next_at{};  // no batch before this
    std::weak_ptr<asio::steady_timer> wait;             // the batch waiting for next_at
};
// Batches follow each other at least this far apart while joins pour in, and
// farther when their lists are big: a user list to everyone costs as many
// copies of the list as there are users (at 10,000 users, 2 GB).
inline constexpr std::chrono::milliseconds announce_interval{100};
inline constexpr double announce_bytes_per_second = 250e6;

// The I/O of one run: its threads, listener, beacon and connections.
struct Engine;

struct Hub {
    explicit Hub(HubUi* ui = nullptr, std::string workdir = ".", OutboxLimits limits = {});
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    HubUi* ui;
    std::string workdir;  // users.xml is read from here

    // Read anywhere without a lock; changed only under server_lock, together.
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> run{0};  // bumped by every stop: work of older runs ends
    std::atomic<int> publishing{0};     // RunScopes open; a stop waits for none to be left

    Registry registry;
    Joining joining;
    Announcements announcements;
    History history;
    Outbox outbox;

    std::mutex server_lock;  // guards `engine`; start and stop hold it throughout
    std::unique_ptr<Engine> engine;

    // I/O threads still running, for tests that wait them out.
    std::mutex threads_lock;
    std::condition_variable threads_done;
    int live_threads = 0;
};

// Whether work of run `run` may still go on: that run has not been stopped.
inline bool run_is_current(const Hub& hub, std::uint64_t run) { return hub.running && hub.run == run; }

// What a handler of a run makes known (a join, a message, a leave, the start
// lines) goes inside one of these: it opens only while its run is current, and
// a stop waits for every open one to close before it goes on. So each such
// step lies wholly before the stop's lines, or does not happen at all. Opening
// and closing one costs two atomic steps.
class RunScope {
public:
    RunScope(Hub& hub, std::uint64_t run);
    ~RunScope();
    RunScope(const RunScope&) = delete;
    RunScope& operator=(const RunScope&) = delete;
    explicit operator bool() const { return open_; }

private:
    void leave();
    Hub& hub_;
    bool open_ = false;
};

// Lifecycle
// Starts the relay; an error says why it could not (a taken port, say).
std::error_code start_server(Hub& hub);
void stop_server(Hub& hub);
std::string get_local_ip();

// Sessions and relay
// Starts the session of an accepted connection of run `run`, counted among
// those that have not joined; it ends on the connection's strand.
void start_session(Hub& hub, const ConnPtr& conn, std::uint64_t run);
void broadcast(Hub& hub, const std::string& msg);
// Queues the current user list on every registered client; returns the bytes
// queued. One caller at a time (the batch of announcements): lists go out in
// the order they were taken.
std::size_t send_users(Hub& hub);
// Ends the wait of a batch waiting for its time: it is told (or, its run
// over, dropped) at once. A stop calls it before it waits for the I/O threads.
void cancel_announcement_wait(Hub& hub);
// Drops the announcements not told, once the run's I/O has ended.
void drop_announcements(Hub& hub);
// Gives back conn's admission among the connections that have not joined (once). Its strand only.
void leave_joining(Hub& hub, Connection& conn);
// Registered users in registration order, copied under the lock.
std::vector<proto::UserEntry> registered_users(Hub& hub);

// The chat history
void log(Hub& hub, const std::string& msg, MsgType msg_type = MsgType::system);
// A user's message, its text apart from the head (see user_entry).
void log(Hub& hub, HistoryEntry entry);

// Waits until no I/O thread of any run is left (timeout_ms < 0: no limit);
// false on time-out. A stop waits for them itself; a running relay has them.
bool wait_for_threads(Hub& hub, int timeout_ms);

}  // namespace hub
