#pragma once
// The viewer PIN that unlocks the plain view of the log. Only a salted, slow
// hash of it is kept, in the server's settings file; the PIN itself is never
// stored, logged or shown.

#include <functional>
#include <optional>

#include <QString>

namespace console {

// About a quarter of a second per check: guessing through the prompt is slow,
// and so is trying every five-digit PIN against a copied settings file.
inline constexpr int pin_iterations = 200000;

// Exactly five decimal digits 0-9.
bool is_valid_pin(const QString& text);

// Whether the settings file at `settings_path` holds a viewer PIN (also a damaged one).
bool pin_configured(const QString& settings_path);
// True only when `typed` is the PIN exactly; a damaged record matches nothing.
bool pin_matches(const QString& settings_path, const QString& typed);
// Stores the hash of `pin` with a fresh salt; false when the file cannot be written.
bool save_pin(const QString& settings_path, const QString& pin, int iterations = pin_iterations);

// Shows a masked prompt with this label; nothing when the operator cancels.
using Prompt = std::function<std::optional<QString>(const QString& label)>;

inline const QString enter_pin_label = QStringLiteral("Inserisci PIN:");
inline const QString choose_pin_label = QStringLiteral("Scegli un PIN di 5 cifre:");
inline const QString repeat_pin_label = QStringLiteral("Ripeti il PIN:");

// The operator's request for the plain view: asks for the PIN and checks it,
// or, while none is configured, has one chosen and typed twice. True when
// the plain view may go on.
bool unlock_plain_view(const QString& settings_path, const Prompt& ask);

}  // namespace console
