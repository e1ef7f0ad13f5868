#pragma once
// The relay without a window: the program-wide state that main() owns and
// every relay function acts on.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hub/core/history.h"
#include "hub/core/outbox.h"
#include "net/socket.h"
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

struct UserRecord {
    ConnPtr conn;
    proto::UserEntry entry;
};

// The session registry. Lock order: `lock` before the history lock; never
// held across a socket call, a queue write or the alias lookup.
struct Registry {
    // Held by send_users from taking the list to queuing it; taken before `lock`.
    std::mutex users_send_lock;
    std::mutex lock;
    // Replaced whole on every change, so a broadcast takes it with one copy.
    std::shared_ptr<const std::vector<ConnPtr>> clients = std::make_shared<const std::vector<ConnPtr>>();
    std::vector<UserRecord> users;  // registration order
    std::unordered_map<std::string, ConnPtr> user_sockets;
};

struct Hub {
    explicit Hub(HubUi* ui = nullptr, std::string workdir = ".", OutboxLimits limits = {})
        : ui(ui), workdir(std::move(workdir)), outbox(limits) {}
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    HubUi* ui;
    std::string workdir;  // users.xml is read from here

    std::atomic<bool> running{false};
    std::atomic<bool> server_stopping{false};
    std::atomic<std::uint64_t> run{0};  // bumped by every stop: threads of older runs end

    Registry registry;
    History history;
    Outbox outbox;

    std::mutex server_lock;                // guards `server` and `accept_thread`
    std::shared_ptr<net::Socket> server;  // the listener of the latest start
    std::thread accept_thread;

    // Detached threads still running (sessions, beacon), for tests that wait them out.
    std::mutex threads_lock;
    std::condition_variable threads_done;
    int live_threads = 0;
};

// Lifecycle
void start_server(Hub& hub);
void stop_server(Hub& hub);
void accept_connections(Hub& hub, std::uint64_t run);
void udp_broadcast(Hub& hub, std::uint64_t run);
std::string get_local_ip();

// Sessions and relay
void handle_client(Hub& hub, ConnPtr conn, net::Peer addr);
void broadcast(Hub& hub, const std::string& msg);
void send_users(Hub& hub);
// Registered users in registration order, copied under the lock.
std::vector<proto::UserEntry> registered_users(Hub& hub);

// The chat history
void log(Hub& hub, const std::string& msg, MsgType msg_type = MsgType::system);
// A user's message, its text apart from the head (see user_entry).
void log(Hub& hub, HistoryEntry entry);

// Waits until every session and beacon thread has ended; false on time-out.
bool wait_for_threads(Hub& hub, int timeout_ms);

}  // namespace hub
