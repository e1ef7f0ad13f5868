/*
 * Stores each line's end as a running sum, so adding a line at either end touches one entry and
 * finding an offset is a binary search.
 */
#include "widgets/line_offsets.h"

#include <algorithm>

namespace widgets {

void LineOffsets::push_back(std::int64_t length) {
    ends_.push_back((ends_.empty() ? base_ : ends_.back()) + length + 1);
}

void LineOffsets::push_front(std::int64_t length) {
    ends_.push_front(base_);
    base_ -= length + 1;
    --first_;
}

void LineOffsets::drop_before(std::size_t line) {
    while (!ends_.empty() && first_ < line) {
        base_ = ends_.front();
        ends_.pop_front();
        ++first_;
    }
    first_ = std::max(first_, line);
}

std::int64_t LineOffsets::start_of(std::size_t line) const {
    const std::size_t i = line - first_;
    return (i == 0 ? base_ : ends_[i - 1]) - base_;
}

std::size_t LineOffsets::line_at(std::int64_t offset) const {
    // The first end past the offset wins: lines of 3 and 2 characters end at 4 and 7, so offset 4
    // is on the second.
    auto it = std::upper_bound(ends_.begin(), ends_.end(), base_ + offset);
    return first_ + std::size_t(it - ends_.begin());
}

}  // namespace widgets
