#pragma once
// A client's connection as the relay reads and writes it: plain or TLS on the
// same port, told apart by the first byte (a TLS handshake starts with 0x16;
// a plain client's first message never does). Relaying, queues and bounds
// are written once over it.
//
// Every call runs on the relay's I/O thread. The stream keeps a reference
// to its own socket: it does not move once started.

#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

#include "tls/context.h"
#include "tls/stream.h"

namespace hub {

inline constexpr unsigned char tls_first_byte = 0x16;

enum class StreamKind { unknown, plain, tls };

template <class Socket>
class ClientStream {
public:
    explicit ClientStream(Socket socket) : socket_(std::move(socket)) {}
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    Socket& socket() { return socket_; }
    auto get_executor() { return socket_.get_executor(); }
    StreamKind kind() const { return kind_; }
    bool encrypted() const { return kind_ == StreamKind::tls; }
    // The key a TLS client showed ("" none, or plain).
    std::string peer_fingerprint() const { return tls_ ? tls_->peer_fingerprint() : std::string(); }

    // Waits for the first byte without taking it, then, for TLS, runs the
    // handshake. handler(std::error_code): an error ends the connection
    // (asio::error::eof: closed before a byte; no_protocol_option: TLS with
    // no usable key, or plain when plain clients are refused). The caller's
    // first-message timer bounds the whole of it by closing the socket.
    template <class Handler>
    void async_start(const tls::Context& ctx, bool plain_allowed, Handler handler) {
        socket_.async_wait(asio::socket_base::wait_read,
                           [this, ctx, plain_allowed, h = std::move(handler)](std::error_code ec) mutable {
                               if (ec) return h(ec);
                               unsigned char first = 0;
                               ssize_t n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
                               if (n == 0) return h(asio::error::eof);
                               if (n < 0) {
                                   if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                                       return async_start(ctx, plain_allowed, std::move(h));
                                   return h(std::error_code(errno, std::system_category()));
                               }
                               if (first != tls_first_byte) {
                                   if (!plain_allowed) return h(asio::error::no_protocol_option);
                                   kind_ = StreamKind::plain;
                                   return h(std::error_code());
                               }
                               if (!ctx) return h(asio::error::no_protocol_option);
                               kind_ = StreamKind::tls;
                               tls_ = std::make_unique<tls::Stream<Socket>>(socket_, ctx, tls::Role::server);
                               tls_->async_handshake(std::move(h));
                           });
    }

    // handler(std::error_code, std::size_t), as a socket's.
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler handler) {
        if (tls_) tls_->async_read_some(buffers, std::move(handler));
        else socket_.async_read_some(buffers, std::move(handler));
    }

    // Non-blocking: asio::error::would_block when nothing could be written
    // (then async_wait_write, and call again with the same bytes in front).
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, std::error_code& ec) {
        return tls_ ? tls_->write_some(buffers, ec) : socket_.write_some(buffers, ec);
    }

    template <class Handler>
    void async_wait_write(Handler handler) {
        socket_.async_wait(asio::socket_base::wait_write, std::move(handler));
    }

    void close() {
        if (tls_) tls_->shutdown();
        std::error_code ignored;
        socket_.close(ignored);
    }

private:
    Socket socket_;
    StreamKind kind_ = StreamKind::unknown;
    std::unique_ptr<tls::Stream<Socket>> tls_;
};

}  // namespace hub
