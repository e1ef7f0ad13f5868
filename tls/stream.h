#pragma once
// An encrypted stream over a connected socket it does not own, with the
// calls the relay and the desk make on a plain socket: an asynchronous
// handshake and read, an asynchronous write, and a non-blocking gathered
// write. Every call on one stream runs on one thread at a time, like the
// socket's own.
//
// Each connection holds only OpenSSL's state (a few KiB): records are read
// and written straight between the socket and OpenSSL's buffers, which it
// releases while the connection is idle.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/socket_base.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tls/context.h"
#include "tls/error.h"
#include "tls/socket_bio.h"

namespace tls {

enum class Role { client, server };

template <class Socket>
class Stream {
public:
    using executor_type = typename Socket::executor_type;
    // The most one write hands OpenSSL: one full record.
    static constexpr std::size_t record = 16 * 1024;

    // `socket` must be connected and outlive the stream. Check `ready()`.
    Stream(Socket& socket, const Context& ctx, Role role) : socket_(socket) {
        SSL* ssl = ctx ? SSL_new(ctx.get()) : nullptr;
        BIO* bio = ssl ? socket_bio(socket.native_handle()) : nullptr;
        if (!bio) {
            if (ssl) SSL_free(ssl);
            return;
        }
        SSL_set_bio(ssl, bio, bio);
        if (role == Role::client) SSL_set_connect_state(ssl);
        else SSL_set_accept_state(ssl);
        ssl_.reset(ssl);
        std::error_code ec;
        socket_.non_blocking(true, ec);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool ready() const { return ssl_ != nullptr; }
    executor_type get_executor() { return socket_.get_executor(); }
    SSL* native_handle() const { return ssl_.get(); }
    // The fingerprint of the key the other side showed, after the handshake.
    std::string peer_fingerprint() const { return tls::peer_fingerprint(ssl_.get()); }

    // handler(std::error_code)
    template <class Handler>
    void async_handshake(Handler handler) {
        step([this] { return SSL_do_handshake(ssl_.get()); }, error::handshake_failed,
             [h = std::move(handler)](std::error_code ec, std::size_t) mutable { h(ec); }, true);
    }

    // handler(std::error_code, std::size_t): at least one byte, or an error
    // (asio::error::eof when the peer closed).
    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler handler) {
        asio::mutable_buffer b = first(buffers);
        step([this, b]() {
                 std::size_t n = 0;
                 int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
                 return r == 1 ? static_cast<int>(n) : r;
             },
             error::protocol, std::move(handler), true);
    }

    // handler(std::error_code, std::size_t): writes some of the buffers, as
    // a socket's async_write_some does (so asio::async_write works on it).
    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler handler) {
        auto staged = std::make_shared<std::string>(stage(buffers));
        step([this, staged]() {
                 std::size_t n = 0;
                 int r = SSL_write_ex(ssl_.get(), staged->data(), staged->size(), &n);
                 return r == 1 ? static_cast<int>(n) : r;
             },
             error::protocol, std::move(handler), true);
    }

    // Writes what the socket takes now; asio::error::would_block when it
    // takes nothing (wait with socket.async_wait(wait_write), then call again
    // with the same bytes at the front: a record OpenSSL made is still owed).
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, std::error_code& ec) {
        ec.clear();
        std::array<char, record> staged;
        std::size_t size = copy_front(buffers, staged.data(), staged.size());
        if (size == 0) return 0;
        std::size_t n = 0;
        int r = SSL_write_ex(ssl_.get(), staged.data(), size, &n);
        if (r == 1) return n;
        int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) ec = asio::error::would_block;
        else ec = failure(e, error::protocol);
        return 0;
    }

    // Reads what has arrived, without waiting: asio::error::would_block when
    // nothing has, asio::error::eof when the peer closed.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, std::error_code& ec) {
        ec.clear();
        asio::mutable_buffer b = first(buffers);
        std::size_t n = 0;
        int r = SSL_read_ex(ssl_.get(), b.data(), b.size(), &n);
        if (r == 1) return n;
        int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) ec = asio::error::would_block;
        else ec = failure(e, error::protocol);
        return 0;
    }

    // Tells the peer the stream ends, without waiting for its answer.
    void shutdown() {
        if (ssl_ && SSL_is_init_finished(ssl_.get())) SSL_shutdown(ssl_.get());
        ERR_clear_error();
    }

private:
    struct SslDeleter {
        void operator()(SSL* s) const { SSL_free(s); }
    };

    template <class Buffers>
    static asio::mutable_buffer first(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
            if (asio::mutable_buffer b(*it); b.size() > 0) return b;
        return {};
    }

    template <class Buffers>
    static std::size_t copy_front(const Buffers& buffers, char* out, std::size_t room) {
        std::size_t size = 0;
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && size < room;
             ++it) {
            asio::const_buffer b(*it);
            std::size_t take = std::min(b.size(), room - size);
            std::memcpy(out + size, b.data(), take);
            size += take;
        }
        return size;
    }

    template <class Buffers>
    static std::string stage(const Buffers& buffers) {
        std::string out(std::min(asio::buffer_size(buffers), record), '\0');
        out.resize(copy_front(buffers, out.data(), out.size()));
        return out;
    }

    // OpenSSL's reason for a failed call, its queue emptied.
    std::error_code failure(int ssl_error, error kind) {
        int saved = errno;
        bool peer_closed = ssl_error == SSL_ERROR_ZERO_RETURN ||
                           (ssl_error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && saved == 0);
        ERR_clear_error();
        if (peer_closed) return asio::error::eof;
        if (ssl_error == SSL_ERROR_SYSCALL && saved != 0) return {saved, std::system_category()};
        return kind;
    }

    // Runs `call` until it gives a result or fails, waiting for the socket as
    // OpenSSL asks. A result on the first try is still handed over later, as
    // every asynchronous call of Asio's does.
    template <class Call, class Handler>
    void step(Call call, error kind, Handler handler, bool first_try) {
        if (!ssl_) return finish(std::move(handler), error::handshake_failed, 0, first_try);
        int r = call();
        if (r > 0) return finish(std::move(handler), {}, static_cast<std::size_t>(r), first_try);
        int e = SSL_get_error(ssl_.get(), r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            auto wait = e == SSL_ERROR_WANT_READ ? asio::socket_base::wait_read : asio::socket_base::wait_write;
            socket_.async_wait(wait, [this, call = std::move(call), kind, h = std::move(handler)](
                                         std::error_code ec) mutable {
                if (ec) return h(ec, std::size_t(0));
                step(std::move(call), kind, std::move(h), false);
            });
            return;
        }
        finish(std::move(handler), failure(e, kind), 0, first_try);
    }

    template <class Handler>
    void finish(Handler handler, std::error_code ec, std::size_t n, bool first_try) {
        if (!first_try) return handler(ec, n);
        asio::post(socket_.get_executor(), [h = std::move(handler), ec, n]() mutable { h(ec, n); });
    }

    Socket& socket_;
    std::unique_ptr<SSL, SslDeleter> ssl_;
};

}  // namespace tls
