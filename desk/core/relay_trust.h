#pragma once
// Which relay key the desk trusts, and what it does with a key a relay shows.
// The key comes from, strongest first: the administrator's file for every
// user of the machine, the second line of server.txt, or the first relay the
// desk ever joined (kept in the user's settings). A relay showing another key
// is refused, never trusted in its place.

#include <memory>
#include <optional>
#include <string>

#include <QString>

class QSettings;

namespace desk {

struct TrustSources {
    std::string admin_file = "/etc/quorvo/relay.txt";
    std::string server_txt = "server.txt";  // in the working folder
    QString settings_file;                   // "": the user's own settings
};
TrustSources default_trust_sources();

enum class TrustOrigin { none, admin, server_txt, first_use };

struct TrustedKey {
    TrustOrigin origin = TrustOrigin::none;
    std::string fingerprint;  // "" with a problem: every relay is refused
    std::string problem;      // a file names a key that cannot be read
    std::string address;      // the administrator's file's first line, if any
};

enum class Verdict {
    trusted,   // the key trusted already
    new_key,   // no key was trusted: this one is, from now on
    refused,   // another key than the trusted one
};

// Each call reads the files afresh: an administrator's change counts at the
// next attempt. Safe to use from any one thread at a time.
class RelayTrust {
public:
    explicit RelayTrust(TrustSources sources = default_trust_sources());
    ~RelayTrust();

    TrustedKey trusted() const;
    Verdict judge(const std::string& fingerprint);

    // Where the trusted key last answered ("host:port"): the desk keeps to it,
    // so that beacons from another host do not pull it away.
    std::optional<std::string> last_address() const;
    void remember_address(const std::string& host_port);

    // Forgets a key trusted on first use, and where it answered. False when
    // the key comes from a file: only the file's owner can change that.
    bool forget();

private:
    std::unique_ptr<QSettings> open_settings() const;
    TrustSources sources_;
};

}  // namespace desk
