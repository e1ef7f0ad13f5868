/*
 * Loads a private key from a PEM file, or generates one when nothing exists at the path.
 * load_or_create_key picks read_key or create_key, and create_key turns to read_key if another
 * process puts a file there first. Failures come back as a KeyFile with a null key and a message
 * in problem, and a file already at the path is never changed. The buffers that hold PEM text here
 * are wiped once they have been used.
 */
#include "identity/key.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/pem.h>

namespace identity {
namespace {

// A key file is a few hundred bytes; anything much larger is not one.
constexpr off_t max_key_file = 16 * 1024;

struct BioDeleter {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Call this straight after the failing call, before anything else can change errno.
std::string system_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int type_of(KeyKind kind) { return kind == KeyKind::signing ? EVP_PKEY_ED25519 : EVP_PKEY_X25519; }

Key generate_key(KeyKind kind) {
    return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, kind == KeyKind::signing ? "ED25519" : "X25519"));
}

// The PEM is written without encryption, so the file's mode is what protects it. The text is
// copied out because the BIO frees its own buffer on return.
std::string key_to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// write may take fewer bytes than offered, so the loop resumes at done. The fsync makes sure the
// contents have been flushed before create_key links the file to its final name.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0;
}

// Reads an existing key file. Open to others, it is refused: whoever could
// read it could pose as this program.
KeyFile read_key(const std::string& path, KeyKind kind) {
    KeyFile out;
    // O_NOFOLLOW refuses a symbolic link at the path. The checks below use the open descriptor, so
    // they apply to the very file that is read even if the path is swapped meanwhile.
    Fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
        out.problem = system_error("file illeggibile");
        return out;
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.problem = "non è un file";
        return out;
    }
    // 077 picks out the group and other bits: mode 0600 leaves 0 and passes, while 0640 leaves 040
    // and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        out.problem = "permessi troppo ampi: deve essere leggibile solo dal proprietario";
        return out;
    }
    // Checked before the buffer is allocated from this size.
    if (st.st_size > max_key_file) {
        out.problem = "contenuto non valido";
        return out;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::read(file.fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    text.resize(done);
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    OPENSSL_cleanse(text.data(), text.size());
    // A sound key of the other kind is refused too, such as an X25519 key where a signing key is
    // wanted.
    if (!key || EVP_PKEY_get_base_id(key.get()) != type_of(kind)) {
        out.problem = "contenuto non valido";
        return out;
    }
    out.key = std::move(key);
    return out;
}

// Writes a new key beside `path` and links it there: the link fails rather
// than replace a file another process made meanwhile.
KeyFile create_key(const std::string& path, KeyKind kind) {
    KeyFile out;
    Key key = generate_key(kind);
    std::string pem = key ? key_to_pem(key.get()) : std::string();
    if (pem.empty()) {
        out.problem = "impossibile creare la chiave";
        return out;
    }
    // The process id keeps simultaneous starts apart, and the same directory keeps the link on one
    // file system. A leftover of that name is removed first, since O_EXCL would fail on it.
    std::string temp = path + ".new" + std::to_string(::getpid());
    ::unlink(temp.c_str());
    bool written = false;
    {
        Fd file(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (file.fd < 0) {
            out.problem = system_error("impossibile scrivere la chiave");
            OPENSSL_cleanse(pem.data(), pem.size());
            return out;
        }
        written = write_all(file.fd, pem);
    }
    OPENSSL_cleanse(pem.data(), pem.size());
    int linked = written ? ::link(temp.c_str(), path.c_str()) : -1;
    // Saved because the unlink that follows can overwrite errno.
    int link_errno = errno;
    ::unlink(temp.c_str());
    if (!written) {
        out.problem = "impossibile scrivere la chiave";
        return out;
    }
    if (linked != 0) {
        if (link_errno == EEXIST) return read_key(path, kind);  // made by another start meanwhile
        errno = link_errno;
        out.problem = system_error("impossibile scrivere la chiave");
        return out;
    }
    out.key = std::move(key);
    out.created = true;
    return out;
}

}  // namespace

KeyFile load_or_create_key(const std::string& path, KeyKind kind) {
    struct stat st {};
    // lstat also finds a symbolic link that points nowhere, so that case goes to read_key and is
    // refused instead of getting a new key.
    if (::lstat(path.c_str(), &st) == 0) return read_key(path, kind);
    if (errno != ENOENT) {
        KeyFile out;
        out.problem = system_error("file illeggibile");
        return out;
    }
    return create_key(path, kind);
}

}  // namespace identity
