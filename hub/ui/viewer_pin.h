#pragma once
// The viewer PIN that unlocks the plain view of the log. Only a salted, slow
// hash of it is kept, in the server's settings file; the PIN itself is never
// stored, logged or shown.

#include <functional>
#include <optional>

#include <QString>

namespace hub_ui {

// About a quarter of a second per check: guessing through the prompt is slow,
// and so is trying every five-digit PIN against a copied settings file.
inline constexpr int pin_iterations = 200000;
// A stored count outside these is damage, not a setting: a huge one would
// hold the UI thread for hours.
inline constexpr int min_pin_iterations = 1000;
inline constexpr int max_pin_iterations = 10 * pin_iterations;
static_assert(min_pin_iterations <= pin_iterations && pin_iterations <= max_pin_iterations);

// Exactly five decimal digits 0-9.
bool is_valid_pin(const QString& text);

// What the settings file holds in place of a PIN.
struct StoredPin {
    enum Kind { none, usable, damaged } kind = none;
    QString damage;  // what is wrong with a damaged one, in the console's words
};
StoredPin read_stored_pin(const QString& settings_path);

// Whether the settings file at `settings_path` holds a viewer PIN (also a damaged one).
bool pin_configured(const QString& settings_path);
// True only when `typed` is the PIN exactly; a damaged record matches nothing and runs no hash.
bool pin_matches(const QString& settings_path, const QString& typed);
// Stores the hash of `pin` with a fresh salt in a file that only its owner
// can read from its first byte on; false when the file cannot be written.
bool save_pin(const QString& settings_path, const QString& pin, int iterations = pin_iterations);
// Creates the file empty and owner-only, or makes an existing one owner-only.
bool make_private_file(const QString& path);

// Shows a masked prompt with this label; nothing when the operator cancels.
using Prompt = std::function<std::optional<QString>(const QString& label)>;

inline const QString enter_pin_label = QStringLiteral("Inserisci PIN:");
inline const QString choose_pin_label = QStringLiteral("Scegli un PIN di 5 cifre:");
inline const QString repeat_pin_label = QStringLiteral("Ripeti il PIN:");

// What the program remembers of the PIN while it runs: once a PIN has been
// seen, its disappearance does not open the choice of a new one (anyone at
// the console could delete the file and choose their own).
struct PinMemory {
    bool seen = false;
};
PinMemory remember_pin(const QString& settings_path);

enum class Unlock { plain, refused, damaged, removed };

// The operator's request for the plain view: asks for the PIN and checks it,
// or, while none has been configured in this run, has one chosen and typed
// twice. A damaged or removed PIN asks nothing.
Unlock unlock_plain_view(const QString& settings_path, PinMemory& memory, const Prompt& ask);

}  // namespace hub_ui
