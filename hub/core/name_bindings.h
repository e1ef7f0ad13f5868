#pragma once
// Names that belong to their users: a name is bound to the first desk key
// that registers it, and only a desk showing one of its keys gets it again.
// Kept in an owner-only file in the relay's working folder, one line a key:
// "{name}<TAB>{fingerprint}".

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hub {

inline constexpr char bindings_file_name[] = "quorvo-hub-names.txt";
// An office has dozens of names, not tens of thousands: a file past these
// bounds is not one the relay wrote.
inline constexpr std::size_t max_bindings_bytes = std::size_t{8} << 20;
inline constexpr std::size_t max_bound_names = 50'000;
inline constexpr std::size_t max_keys_per_name = 16;

struct NameBinding {
    std::string name;                       // as first registered
    std::vector<std::string> fingerprints;  // in their shown form
};
using Bindings = std::map<std::string, NameBinding>;  // by lower-cased name

struct BindingsRead {
    Bindings bindings;              // every line that could be read
    std::vector<std::string> problems;  // the lines that could not, by number
};

// The one reader of the file's bytes.
BindingsRead read_bindings(std::string_view text);
std::string write_bindings(const Bindings& bindings);

enum class Claim {
    bound_now,  // the name was free: it is this key's from now on
    owner,      // the key is one of the name's
    free,       // the name is free and stays so (no key to bind it to)
    refused,    // the name belongs to other keys: register under another name
};

// The relay's table of bound names. Not thread-safe: its owner calls it from
// one thread. Saving is the owner's call (save() when dirty()), so a burst of
// first joins writes the file once.
class NameBindings {
public:
    explicit NameBindings(std::string path);

    // Reads the file; a missing one is an empty table. A file with lines it
    // cannot read keeps what it could read, and the table binds nothing new
    // (and never rewrites the file) until the operator mends or removes it.
    void load();
    const std::vector<std::string>& problems() const { return problems_; }
    bool binds_new() const { return problems_.empty(); }

    // A join asking for `name`, showing `fingerprint` ("" over plain or with
    // no key). `extra` are keys the operator gave the name elsewhere (users.xml).
    Claim claim(const std::string& name, const std::string& fingerprint, const std::vector<std::string>& extra = {});
    bool is_bound(const std::string& name) const;
    // Frees a name; false when it was not bound.
    bool forget(const std::string& name);

    bool dirty() const { return dirty_; }
    // Writes the table (owner-only, replacing the file in one step); false
    // with `error` set when it could not.
    bool save(std::string& error);

private:
    std::string path_;
    Bindings bindings_;
    std::vector<std::string> problems_;
    bool dirty_ = false;
};

}  // namespace hub
