#pragma once
// Text helpers shared by both programs. All strings are UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace proto {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// How many bytes at the end of `bytes` are the valid start of a character
// that is not complete yet (0 to 3).
std::size_t incomplete_tail(std::string_view bytes);

// Keeps the valid characters of carry + bytes and drops every other byte. An
// unfinished character at the end is left in carry for the next call.
std::string decode_dropping_invalid(std::string_view bytes, std::string& carry);

// Unicode white space removed at both ends.
std::string trim(std::string_view utf8);
// Unicode lower-casing.
std::string lower(std::string_view utf8);
// First character upper-cased, every other one lower-cased.
std::string capitalize(std::string_view utf8);
// True for a character that starts a new line or reorders what follows it in
// a text view: line breaks (LF, VT, FF, CR, NEL, U+2028, U+2029) and the
// bidirectional embedding, override and isolate controls. Joiners and
// variation selectors are not among them: emoji need them.
bool forges_layout(char32_t c);

// Every character for which forges_layout holds replaced by `with`, so text
// from one user cannot forge a line, a row or a sender in another's view.
std::string replace_forging(std::string_view utf8, char32_t with);

// Count of code points.
std::size_t code_points(std::string_view utf8);

// A whole number in decimal, white space around it allowed, as a port is written.
std::optional<long> parse_whole_number(std::string_view text);

// The local wall-clock time as "HH:MM:SS".
std::string now();

}  // namespace proto
