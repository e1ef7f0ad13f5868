#pragma once
// Where each line of a text starts, for a text that grows at its end and
// loses lines at its start: what lets a reader of the whole text reach any
// place in it without building it. Lines are numbered from the first one ever
// added; offsets count characters from the start of the first line kept, and
// every line is followed by a line feed.

#include <cstddef>
#include <cstdint>
#include <deque>

namespace widgets {

class LineOffsets {
public:
    void push_back(std::int64_t length);
    // A line before the first, numbered one less.
    void push_front(std::int64_t length);
    // Forgets the lines numbered below `line`; past the end, the text is
    // empty and the next line added is numbered `line`.
    void drop_before(std::size_t line);

    std::size_t first() const { return first_; }
    std::size_t end() const { return first_ + ends_.size(); }
    std::size_t size() const { return ends_.size(); }
    std::int64_t total() const { return ends_.empty() ? 0 : ends_.back() - base_; }
    // Where `line` starts, for a line in [first, end]; end gives the total.
    std::int64_t start_of(std::size_t line) const;
    // Characters of `line` without its line feed.
    std::int64_t length_of(std::size_t line) const { return start_of(line + 1) - start_of(line) - 1; }
    // The line that holds the character at `offset`, for offsets in [0, total).
    std::size_t line_at(std::int64_t offset) const;

private:
    std::size_t first_ = 0;
    std::int64_t base_ = 0;            // where the first line starts, counted from an arbitrary origin
    std::deque<std::int64_t> ends_;  // where each line's line feed ends, from the same origin
};

}  // namespace widgets
