/*
 * Turns the protected names file into a table, decides from it whether a key may take a name, and
 * writes the table back. load takes the bytes from read_file and has read_bindings parse them,
 * noting bad lines as problems. claim and forget change only the table in memory and set dirty_;
 * the change reaches the disk when the owner calls save. A problem found by load makes binds_new
 * false, which stops both new bindings and saving until a later load finds none.
 */
#include "hub/core/name_bindings.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hub/core/names.h"
#include "identity/fingerprint.h"
#include "protocol/text.h"

namespace hub {
namespace {

constexpr std::string_view header =
    "# quorvo-hub: nomi protetti, uno per riga con l'impronta della chiave che lo possiede (nome<TAB>impronta).\n"
    "# Per liberare un nome: quorvo-hub --forget-name NOME, oppure dalla console.\n";

// Every lookup and insertion goes through this key, so names differing only in case share one
// binding.
std::string key_of(const std::string& name) { return proto::lower(name); }

// A name the relay could have registered: what cleaning leaves unchanged.
bool is_registrable(const std::string& name) {
    return !name.empty() && proto::is_valid_utf8(name) && clean_name(name) == name && proto::trim(name) == name;
}

// A key already present counts as added, even when the name is full; only a further distinct key
// beyond the bound gives false.
bool add_key(NameBinding& b, const std::string& fingerprint) {
    if (std::find(b.fingerprints.begin(), b.fingerprints.end(), fingerprint) != b.fingerprints.end()) return true;
    if (b.fingerprints.size() >= max_keys_per_name) return false;
    b.fingerprints.push_back(fingerprint);
    return true;
}

std::optional<std::string> read_file(const std::string& path, std::string& problem) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file leaves problem empty, which is how load tells "nothing bound yet" from a
        // file it could not open.
        if (errno != ENOENT) problem = std::string("file illeggibile: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // Checked after each block, so an oversized file costs at most one buffer of memory past
        // the bound.
        if (text.size() > max_bindings_bytes) {
            problem = "file troppo grande";
            break;
        }
    }
    ::close(fd);
    return problem.empty() ? std::optional(text) : std::nullopt;
}

}  // namespace

BindingsRead read_bindings(std::string_view text) {
    BindingsRead out;
    if (text.size() > max_bindings_bytes) {
        out.problems.push_back("file troppo grande");
        return out;
    }
    int number = 0;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // Blank and comment lines count too, so the number in a problem matches the line an editor
        // shows.
        ++number;
        // Accepts a file saved with CRLF line ends, whose carriage return would otherwise stay on
        // the fingerprint.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        auto bad = [&](const char* why) {
            out.problems.push_back("riga " + std::to_string(number) + ": " + why);
        };
        // Splits at the last tab. An earlier one stays in the name, which is then rejected because
        // clean_name would change it.
        auto tab = line.rfind('\t');
        if (tab == std::string_view::npos) {
            bad("manca la tabulazione tra nome e impronta");
            continue;
        }
        std::string name(line.substr(0, tab));
        auto fingerprint = identity::parse_fingerprint(line.substr(tab + 1));
        if (!is_registrable(name)) {
            bad("nome non valido");
            continue;
        }
        if (!fingerprint) {
            bad("impronta non valida");
            continue;
        }
        // The first line of a name sets its spelling and later ones only add keys: "Anna" with key
        // A, then "anna" with key B, gives one entry "Anna" holding both.
        auto [it, added] = out.bindings.try_emplace(key_of(name), NameBinding{name, {}});
        // Only a new name can pass the bound. It is taken out again and reading stops there, while
        // further keys for names already held are still accepted up to that point.
        if (added && out.bindings.size() > max_bound_names) {
            out.bindings.erase(it);
            bad("troppi nomi");
            break;
        }
        if (!add_key(it->second, *fingerprint)) bad("troppe chiavi per questo nome");
    }
    return out;
}

// Writes a line for each key, in the order of the lower-cased names. The header lines start with
// "#", so read_bindings skips them.
std::string write_bindings(const Bindings& bindings) {
    std::string out(header);
    for (const auto& [key, b] : bindings)
        for (const auto& fp : b.fingerprints) out += b.name + "\t" + fp + "\n";
    return out;
}

NameBindings::NameBindings(std::string path) : path_(std::move(path)) {}

// Starts from an empty table: claims and forgets not yet saved are lost.
void NameBindings::load() {
    bindings_.clear();
    problems_.clear();
    dirty_ = false;
    std::string problem;
    auto text = read_file(path_, problem);
    if (!problem.empty()) {
        problems_.push_back(problem);
        return;
    }
    if (!text) return;  // no file yet: nothing bound
    BindingsRead read = read_bindings(*text);
    bindings_ = std::move(read.bindings);
    problems_ = std::move(read.problems);
}

// The operator's keys are checked first and win even over a binding in the table. An empty
// fingerprint never matches, so a bound name is refused to a desk that shows no key.
Claim NameBindings::claim(const std::string& name, const std::string& fingerprint,
                          const std::vector<std::string>& extra) {
    if (!fingerprint.empty() && std::find(extra.begin(), extra.end(), fingerprint) != extra.end()) return Claim::owner;
    auto it = bindings_.find(key_of(name));
    if (it == bindings_.end()) {
        if (!extra.empty()) return Claim::refused;  // the operator gave the name to other keys
        // With no key, a damaged file or a full table, the join may go ahead but nothing is
        // recorded, so the name stays open to the next one.
        if (fingerprint.empty() || !binds_new() || bindings_.size() >= max_bound_names) return Claim::free;
        bindings_.emplace(key_of(name), NameBinding{name, {fingerprint}});
        dirty_ = true;
        return Claim::bound_now;
    }
    const auto& keys = it->second.fingerprints;
    if (!fingerprint.empty() && std::find(keys.begin(), keys.end(), fingerprint) != keys.end()) return Claim::owner;
    return Claim::refused;
}

bool NameBindings::is_bound(const std::string& name) const { return bindings_.count(key_of(name)) > 0; }

bool NameBindings::forget(const std::string& name) {
    if (bindings_.erase(key_of(name)) == 0) return false;
    dirty_ = true;
    return true;
}

bool NameBindings::save(std::string& error) {
    // Rewriting now would drop the lines that could not be read, and the operator's chance to mend
    // them.
    if (!binds_new()) {
        error = "il file dei nomi protetti va corretto a mano: non viene riscritto";
        return false;
    }
    // Beside the real file, so that rename stays within one file system and replaces it in one
    // step. A leftover from an earlier run is removed first, as O_EXCL fails on an existing file.
    std::string temp = path_ + ".new";
    ::unlink(temp.c_str());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = std::string("impossibile scrivere i nomi protetti: ") + std::strerror(errno);
        return false;
    }
    std::string text = write_bindings(bindings_);
    std::size_t done = 0;
    // write may take only part of the text, so it goes on from what is done.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename, so that a power cut does not leave the real name on a
    // half-written file.
    bool ok = done == text.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) {
        error = std::string("impossibile scrivere i nomi protetti: ") + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    // Cleared only here: after a failure the table still counts as unsaved and the owner can try
    // again.
    dirty_ = false;
    return true;
}

}  // namespace hub
