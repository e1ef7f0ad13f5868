// The ceiling the relay is measured against: the same wire on one thread and
// one epoll set, every message of a round gathered into one write per client.
// For measuring only: no aliases, no history, no beacon, no console.
// Prints "relay on IP:PORT" once listening; runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include "protocol/messages.h"

namespace {

// A client that falls this far behind is dropped, as the relay drops one.
constexpr std::size_t backlog_limit = 4 << 20;

// One slot per descriptor, moving from closed (the default) to open on accept, then to joined on
// its first message; joined implies open.
struct Client {
    bool open = false;
    bool joined = false;
    std::string name, ip;
    std::string backlog;  // bytes the socket would not take yet
};

volatile std::sig_atomic_t stopping = 0;

// Works in rounds: handlers append what everybody must receive to round_, and flush_all sends it
// once the whole batch of events is handled. One thread does everything, so the shared state needs
// no lock.
class Relay {
public:
    explicit Relay(int listener) : listener_(listener), epoll_(epoll_create1(0)) { watch(listener_, EPOLLIN); }

    void run() {
        std::vector<epoll_event> events(1024);
        while (!stopping) {
            // The 200 ms timeout bounds how long an idle relay takes to notice stopping. A wait
            // cut short by a signal returns -1, and the event loop below is then skipped.
            int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 200);
            round_.clear();
            users_changed_ = false;
            for (int i = 0; i < n; ++i) handle(events[static_cast<std::size_t>(i)]);
            // Built once, after the batch, so ten joins in one round cost one list rather than
            // ten.
            if (users_changed_) round_ += proto::build_users(users());
            flush_all();
        }
    }

private:
    void watch(int fd, std::uint32_t what) {
        epoll_event e{};
        e.events = what;
        e.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
    }

    void handle(const epoll_event& e) {
        if (e.data.fd == listener_) return accept_all();
        if (e.events & EPOLLOUT) flush(e.data.fd, {});
        if (e.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) read_one(e.data.fd);
    }

    void accept_all() {
        for (;;) {
            sockaddr_in a{};
            socklen_t len = sizeof a;
            int fd = accept4(listener_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            // The listener is non-blocking, so an empty queue ends the loop here.
            if (fd < 0) return;
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            // The kernel hands out the lowest free descriptor, which keeps this table compact.
            // Growing it can move every Client, so no reference into it may be held across this
            // call.
            if (clients_.size() <= static_cast<std::size_t>(fd)) clients_.resize(static_cast<std::size_t>(fd) + 1);
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
            // Replaces the whole slot, since descriptor numbers are reused.
            clients_[static_cast<std::size_t>(fd)] = Client{true, false, {}, ip, {}};
            watch(fd, EPOLLIN | EPOLLRDHUP);
        }
    }

    // One read is one message, as the relay reads them.
    void read_one(int fd) {
        char buf[proto::server_read_size];
        long got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return drop(fd);
        auto& c = clients_[static_cast<std::size_t>(fd)];
        auto m = proto::read_client_message(std::string_view(buf, static_cast<std::size_t>(got)), !c.joined);
        // The first message always joins: if it is not a join, the client is named after its IP
        // and the text is not relayed.
        if (!c.joined) return join(fd, m.kind == proto::ClientKind::join ? m.name : c.ip);
        if (m.kind == proto::ClientKind::msg) round_ += proto::build_relayed_msg(c.name, m.text);
    }

    void join(int fd, const std::string& base) {
        auto& c = clients_[static_cast<std::size_t>(fd)];
        std::string name = base;
        // With "ann" and "ann_1" taken, a third "ann" becomes "ann_2".
        for (long i = 1; names_.contains(name); ++i) name = base + "_" + std::to_string(i);
        c.name = name;
        c.joined = true;
        names_.insert(name);
        // Goes to this client's backlog, not round_, so that nobody else gets it and it precedes
        // the round's messages.
        c.backlog += proto::build_you(name, c.ip);
        round_ += proto::build_sistema(name + " è entrato");
        users_changed_ = true;
    }

    void drop(int fd) {
        auto& c = clients_[static_cast<std::size_t>(fd)];
        if (c.joined) {
            names_.erase(c.name);
            round_ += proto::build_sistema(c.name + " è uscito");
            users_changed_ = true;
        }
        // The name is read above, before this clears it. Closing the descriptor also takes it out
        // of the epoll set.
        c = Client{};
        close(fd);
    }

    std::vector<proto::UserEntry> users() const {
        std::vector<proto::UserEntry> users;
        for (const auto& c : clients_)
            if (c.joined) users.push_back({c.name, c.ip});
        return users;
    }

    // Clients that have not joined get nothing. A waiting backlog is tried again every round, even
    // when the round is empty.
    void flush_all() {
        for (std::size_t fd = 0; fd < clients_.size(); ++fd)
            if (clients_[fd].joined && (!round_.empty() || !clients_[fd].backlog.empty()))
                flush(static_cast<int>(fd), round_);
    }

    // The backlog, then this round's messages, in one write.
    void flush(int fd, std::string_view round) {
        auto& c = clients_[static_cast<std::size_t>(fd)];
        if (!c.open) return;
        iovec parts[2] = {{c.backlog.data(), c.backlog.size()}, {const_cast<char*>(round.data()), round.size()}};
        msghdr msg{};
        msg.msg_iov = parts;
        msg.msg_iovlen = 2;
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // process.
        long sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
        // A failed send counts as nothing sent, so all the bytes stay queued.
        if (sent < 0) sent = 0;
        std::size_t from_backlog = std::min(c.backlog.size(), static_cast<std::size_t>(sent));
        c.backlog.erase(0, from_backlog);
        // Keeps the unsent tail: with 100 bytes of backlog, 50 of round and 120 sent, the backlog
        // is emptied and the round's last 30 bytes are queued.
        c.backlog.append(round.substr(static_cast<std::size_t>(sent) - from_backlog));
        if (c.backlog.size() > backlog_limit) return drop(fd);
        epoll_event e{};
        // EPOLLOUT is asked for only while bytes wait; a writable socket would otherwise wake the
        // loop constantly.
        e.events = EPOLLIN | EPOLLRDHUP | (c.backlog.empty() ? 0u : EPOLLOUT);
        e.data.fd = fd;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &e);
    }

    int listener_;
    int epoll_;
    std::vector<Client> clients_;  // by descriptor
    std::unordered_set<std::string> names_;
    std::string round_;
    bool users_changed_ = false;
};

}  // namespace

int main() {
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    // Each client costs a descriptor, so the soft limit is raised to the hard one.
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    // Lets a new run bind the port while connections of the last one linger in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(proto::chat_port);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, SOMAXCONN) != 0) {
        std::perror("epoll_relay: listen");
        return 1;
    }
    std::printf("relay on 0.0.0.0:%d\n", proto::chat_port);
    // Stdout is fully buffered when piped, so a script waiting for this line would not see it
    // without the flush.
    std::fflush(stdout);
    Relay(listener).run();
}
