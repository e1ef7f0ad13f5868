#pragma once
// The tests' view of a Session: what a test sets up or looks at directly,
// without a path through the relay.

#include <memory>
#include <string>

#include "desk/core/network.h"
#include "desk/core/session.h"

namespace desk {

class SessionPeer {
public:
    explicit SessionPeer(Session& s) : s_(s) {}

    asio::io_context& io() { return s_.network_->io(); }
    // As if connected over `c`, without telling the window.
    void connected_over(std::shared_ptr<Connection> c) {
        s_.client_ = std::move(c);
        s_.set_link(Link::connected, {}, false);
    }
    // Without telling the window.
    void set_link(Link link) { s_.set_link(link, {}, false); }
    bool has_client() const { return s_.client_ != nullptr; }
    std::shared_ptr<Connection> client() const { return s_.client_; }
    void set_identity(Identity me) {
        std::lock_guard lock(s_.identity_lock_);
        s_.identity_ = std::move(me);
    }
    void set_address(ServerAddress a) {
        std::lock_guard lock(s_.address_lock_);
        s_.address_ = std::move(a);
    }
    void set_typed(const std::string& typed) { s_.remember_typed(typed); }
    void set_reconnecting(bool on) { s_.reconnecting_ = on; }
    std::string username() { return s_.username(); }
    void receive(std::shared_ptr<Connection> c) { s_.receive(std::move(c)); }
    void try_connect() { s_.try_connect(); }
    bool leave_reconnect_loop() { return s_.leave_reconnect_loop(); }

private:
    Session& s_;
};

}  // namespace desk
