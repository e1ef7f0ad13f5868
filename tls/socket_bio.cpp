/*
 * Lets OpenSSL send and receive directly on a descriptor, whose number is kept in the BIO's data
 * pointer. When the socket would block, the retry flag set here is what SSL_get_error() reports as
 * WANT_READ or WANT_WRITE, and the stream waits on that.
 */
#include "tls/socket_bio.h"

#include <cerrno>
#include <cstdint>

#include <sys/socket.h>

namespace tls {
namespace {

int fd_of(BIO* b) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b))); }

bool try_again(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

int bio_write(BIO* b, const char* data, int size) {
    // A retry flag left from an earlier call would make a real failure look like a wait.
    BIO_clear_retry_flags(b);
    ssize_t n = ::send(fd_of(b), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && try_again(errno)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int bio_read(BIO* b, char* data, int size) {
    BIO_clear_retry_flags(b);
    ssize_t n = ::recv(fd_of(b), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && try_again(errno)) BIO_set_retry_read(b);
    return static_cast<int>(n);
}

int bio_puts(BIO* b, const char* text) {
    int size = 0;
    while (text[size] != '\0') ++size;
    return bio_write(b, text, size);
}

// Nothing is buffered here, so a flush has nothing to do, but the handshake flushes and needs a 1
// back.
long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bio_create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvo socket");
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_puts(made, bio_puts);
        BIO_meth_set_ctrl(made, bio_ctrl);
        BIO_meth_set_create(made, bio_create);
        return made;
    }();
    return m;
}

}  // namespace

BIO* socket_bio(int fd) {
    BIO_METHOD* m = method();
    BIO* b = m ? BIO_new(m) : nullptr;
    if (b) BIO_set_data(b, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    return b;
}

}  // namespace tls
