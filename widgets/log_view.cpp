/*
 * Shows a log whose text comes from a source callback and whose line numbers and lengths come from
 * the owner's offsets. The range is copied into first_ and end_, so after changing the offsets the
 * owner must call lines_changed or reload. The scroll bar's value is the top line counted from
 * first_; lines_in_sight turns it into laid-out lines that painting and hit tests share. Layouts
 * are cached by line number and must be cleared before rows are counted again under another width,
 * font or wrapping. A selection is a pair of spots, translated to offsets for assistive tools.
 */
#include "widgets/log_view.h"

#include <algorithm>
#include <climits>

#include <QAccessible>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include "widgets/line_offsets.h"
#include "widgets/log_view_accessible.h"

namespace widgets {

namespace {

constexpr int margin = 4;  // around the text, as a text box has

// The toolkit's own words for these actions, so its translations apply.
QString action_text(const char* words, QKeySequence::StandardKey key) {
    // A menu shows what follows the tab as the shortcut. It is only text here: the keys themselves
    // are handled in keyPressEvent.
    return QCoreApplication::translate("QWidgetTextControl", words) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

}  // namespace

LogView::LogView(Source source, const LineOffsets* offsets, QWidget* parent)
    : QAbstractScrollArea(parent), source_(std::move(source)), offsets_(offsets) {
    // The static installs the factory once, with the first view built, however many follow.
    static const bool accessible = (QAccessible::installFactory(log_view_accessible), true);
    Q_UNUSED(accessible);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    first_ = offsets_->first();
    end_ = offsets_->end();
    // This measures the last page, so for a log that already has lines the source is called before
    // the constructor returns and must be ready by then.
    update_range();
}

LogView::~LogView() = default;

void LogView::lines_changed(bool first_is_new) {
    const std::size_t old_first = first_, old_end = end_;
    const std::int64_t old_total = total_;
    first_ = offsets_->first();
    end_ = offsets_->end();
    total_ = offsets_->total();
    if (first_ == old_first && end_ == old_end && !first_is_new) return;
    if (first_ > old_first || first_is_new) {
        // Gone, or another line under the same number: layouts and selection do not carry over.
        std::erase_if(layouts_, [&](const auto& kept) { return kept.first <= first_; });
        // A selection that starts on or before the new first line is dropped whole; two equal
        // spots mean none. selected_text numbers its lines from the selection's start, so that
        // start must not fall below first_.
        if (std::min(anchor_, cursor_).line <= first_) anchor_ = cursor_ = Spot{};
    }
    update_range();
    viewport()->update();
    // Skipped when nobody listens, because the events quote the added text and that means fetching
    // it from the source.
    if (QAccessible::isActive()) tell_assistive_tools(old_first, old_end, old_total, first_is_new);
}

void LogView::reload(const LineOffsets* offsets) {
    offsets_ = offsets;
    first_ = offsets_->first();
    end_ = offsets_->end();
    total_ = offsets_->total();
    forget_layouts();
    anchor_ = cursor_ = Spot{};
    selecting_ = false;
    update_range();
    viewport()->update();
}

void LogView::scroll_to_end() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

bool LogView::at_end() const { return verticalScrollBar()->value() == verticalScrollBar()->maximum(); }

QString LogView::text(std::size_t from) const { return joined(std::max(from, first_), end_ - first_); }

std::int64_t LogView::character_count() const { return total_; }

QString LogView::text_between(std::int64_t from, std::int64_t to) const {
    from = std::clamp<std::int64_t>(from, 0, total_);
    to = std::clamp<std::int64_t>(to, from, total_);
    if (from == to) return {};
    const std::size_t first = offsets_->line_at(from);
    // `to` is exclusive, so the last line is the one holding to - 1. With the lines "abc" and
    // "de", [2, 5) joins both into "abc\nde\n" and cuts 3 characters from position 2: "c\nd".
    const std::size_t last = offsets_->line_at(to - 1);
    QString out = joined(first, last - first + 1);
    return out.mid(qsizetype(from - offsets_->start_of(first)), qsizetype(to - from));
}

LogView::LineAt LogView::line_at(std::int64_t offset) const {
    if (offset < 0 || offset >= total_) return {total_, {}};
    const std::size_t line = offsets_->line_at(offset);
    auto texts = fetch(line, 1);
    return {offsets_->start_of(line), texts.empty() ? QString() : texts[0]};
}

// A spot on a dropped line maps to 0 and one at or past the end to the total. Inside a line the
// position stops at its line feed, so a spot cannot spill into the next line.
std::int64_t LogView::offset_of(Spot spot) const {
    if (spot.line < first_) return 0;
    if (spot.line >= end_) return total_;
    return offsets_->start_of(spot.line) + std::clamp<std::int64_t>(spot.pos, 0, offsets_->length_of(spot.line));
}

LogView::Spot LogView::spot_of(std::int64_t offset) const {
    if (offset <= 0) return Spot{first_, 0};
    // The end of the text is position 0 of line end_, which holds no text. Code that takes a line
    // from a spot has to allow for it.
    if (offset >= total_) return Spot{end_, 0};
    const std::size_t line = offsets_->line_at(offset);
    return Spot{line, int(offset - offsets_->start_of(line))};
}

std::pair<std::int64_t, std::int64_t> LogView::selection_offsets() const {
    auto [begin, end] = std::minmax(anchor_, cursor_);
    return {offset_of(begin), offset_of(end)};
}

void LogView::select_offsets(std::int64_t from, std::int64_t to) {
    anchor_ = spot_of(std::min(from, to));
    cursor_ = spot_of(std::max(from, to));
    viewport()->update();
}

QRect LogView::character_rect(std::int64_t offset) const {
    Spot spot = spot_of(offset);
    for (const Shown& s : lines_in_sight()) {
        if (s.line != spot.line) continue;
        QTextLine row = s.layout->lineForTextPosition(spot.pos);
        if (!row.isValid()) return {};
        const qreal x = row.cursorToX(spot.pos);
        // At the line feed there is no next character to measure to, so an average width is used
        // instead. The box is kept at least one pixel wide even when the difference is zero or
        // negative.
        const qreal next =
            spot.pos < s.text.size() ? row.cursorToX(spot.pos + 1) : x + fontMetrics().averageCharWidth();
        QRect r(QPoint(margin + int(x), s.y + int(row.y())), QSize(std::max(1, int(next - x)), row_height()));
        return QRect(viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    return {};
}

std::int64_t LogView::offset_at(QPoint global) const {
    QPoint point = viewport()->mapFromGlobal(global);
    if (!viewport()->rect().contains(point) || end_ == first_) return -1;
    return offset_of(spot_at(point));
}

void LogView::scroll_to_offset(std::int64_t offset) {
    Spot spot = spot_of(offset);
    // An offset at the end gives line end_, hence the step back to the last line. The bar caps the
    // value at its maximum, so a line further down the last page comes into view without reaching
    // the top.
    verticalScrollBar()->setValue(int(std::min(spot.line, end_ == first_ ? first_ : end_ - 1) - first_));
}

// Says what changed in the text as offsets before and after: the lines that
// stay sit between what went at the start and what came at the end.
void LogView::tell_assistive_tools(std::size_t old_first, std::size_t old_end, std::int64_t old_total,
                                   bool first_is_new) {
    const std::size_t kept_from = std::max(old_first, first_is_new ? first_ + 1 : first_);
    const std::size_t kept_to = std::min(old_end, end_);
    std::int64_t removed = old_total, head = total_, tail_at = total_;
    if (kept_from < kept_to) {
        head = offsets_->start_of(kept_from);
        tail_at = offsets_->start_of(kept_to);
        removed = old_total - (tail_at - head);
    }
    // The order matters: each event's position refers to the text as the events before it left it,
    // first the removal at 0, then the new head, then the tail.
    if (removed > 0) {
        // The lines that went are no longer there to quote: the event gives their length.
        QAccessibleTextRemoveEvent gone(this, 0, QString(clamp_to_int(removed), u' '));
        QAccessible::updateAccessibility(&gone);
    }
    if (head > 0) {
        QAccessibleTextInsertEvent came(this, 0, text_between(0, head));
        QAccessible::updateAccessibility(&came);
    }
    // With no line kept, head is the whole total and the insert above has already quoted
    // everything.
    if (tail_at < total_ && kept_from < kept_to) {
        QAccessibleTextInsertEvent came(this, clamp_to_int(tail_at), text_between(tail_at, total_));
        QAccessible::updateAccessibility(&came);
    }
}

QString LogView::selected_text() const {
    if (!has_selection() || end_ == first_) return {};
    auto [begin, end] = std::minmax(anchor_, cursor_);
    // After select_all the selection ends on line end_, which cannot be fetched.
    std::size_t last = std::min(end.line, end_ - 1);
    auto texts = fetch(begin.line, last - begin.line + 1);
    QString out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::size_t line = begin.line + i;
        Span span = selected_span(line, int(texts[i].size()));
        out += QStringView(texts[i]).mid(span.from, span.to - span.from);
        // The line where the selection ends gets no line feed. After select_all that line is end_,
        // so the last real line still gets its own.
        if (line != end.line) out += u'\n';
    }
    return out;
}

void LogView::select_all() {
    if (end_ == first_) return;
    anchor_ = Spot{first_, 0};
    cursor_ = Spot{end_, 0};  // after the last line feed
    viewport()->update();
    offer_selection();
}

void LogView::copy() const {
    if (has_selection()) QGuiApplication::clipboard()->setText(selected_text());
}

// Also works for lines out of sight: their layouts join the cache, where a later repaint may drop
// them.
int LogView::rows_of(std::size_t line) const {
    auto texts = fetch(line, 1);
    return texts.empty() ? 0 : laid_out(line, texts[0]).lineCount();
}

void LogView::fix_size(int text_width, int lines) {
    // Reverses the sums in rows_in_sight: 10 rows of 15 pixels need a viewport 158 high, and (158
    // - 8) / 15 gives 10 again. The scroll bar's width is counted in whether or not it shows.
    int frame = 2 * frameWidth();
    // One pixel to spare: the layout's sums of advances may round above the font's.
    setFixedSize(text_width + 1 + 2 * margin + frame + verticalScrollBar()->sizeHint().width(),
                 row_height() * lines + 2 * margin + frame);
}

void LogView::set_wrap_mode(QTextOption::WrapMode mode) {
    wrap_mode_ = mode;
    // Must come before update_range, which counts rows through the cached layouts and would
    // otherwise use the old wrapping.
    forget_layouts();
    update_range();
    viewport()->update();
}

void LogView::set_formats(Formats formats) {
    formats_ = std::move(formats);
    forget_layouts();
    viewport()->update();
}

void LogView::set_continuation_indent(int pixels) {
    indent_ = std::max(0, pixels);
    forget_layouts();
    update_range();
    viewport()->update();
}

void LogView::paintEvent(QPaintEvent*) {
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    QTextCharFormat marked;
    marked.setBackground(palette().brush(QPalette::Highlight));
    marked.setForeground(palette().brush(QPalette::HighlightedText));

    auto shown = lines_in_sight();
    for (const Shown& s : shown) {
        QList<QTextLayout::FormatRange> marks;
        Span span = selected_span(s.line, int(s.text.size()));
        // The line feed is not part of the span, so a selected empty line gets no mark although
        // its line feed is copied.
        if (span.to > span.from) marks.append({span.from, span.to - span.from, marked});
        s.layout->draw(&painter, QPointF(margin, s.y), marks);
    }
    // Only after drawing, since `shown` points into the cache that this trims.
    keep_layouts(top_line(), shown.size());
}

void LogView::resizeEvent(QResizeEvent* event) {
    // The width decides where lines wrap and the height how many rows fit, so both the layouts and
    // the range are out of date.
    forget_layouts();
    update_range();
    QAbstractScrollArea::resizeEvent(event);
}

void LogView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) {
        forget_layouts();
        update_range();
    }
    QAbstractScrollArea::changeEvent(event);
}

void LogView::keyPressEvent(QKeyEvent* event) {
    if (event == QKeySequence::Copy) {
        copy();
    } else if (event == QKeySequence::SelectAll) {
        select_all();
    } else if (event == QKeySequence::MoveToStartOfDocument) {
        verticalScrollBar()->setValue(0);
    } else if (event == QKeySequence::MoveToEndOfDocument) {
        scroll_to_end();
    } else {
        QAbstractScrollArea::keyPressEvent(event);  // arrows and pages scroll; the rest goes by
        return;
    }
    event->accept();
}

void LogView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    Spot spot = spot_at(event->position().toPoint());
    // With Shift the old anchor stays, and the click stretches the selection to the new spot.
    if (!(event->modifiers() & Qt::ShiftModifier)) anchor_ = spot;
    cursor_ = spot;
    selecting_ = true;
    viewport()->update();
}

void LogView::mouseMoveEvent(QMouseEvent* event) {
    if (!selecting_) return;
    QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls, a line per move.
    QScrollBar* bar = verticalScrollBar();
    if (point.y() < 0) bar->setValue(bar->value() - 1);
    if (point.y() >= viewport()->height()) bar->setValue(bar->value() + 1);
    // Done after the scrolling, so that spot_at works from the new top line and the selection
    // grows to the line that just came into view.
    point.setY(std::clamp(point.y(), 0, viewport()->height() - 1));
    cursor_ = spot_at(point);
    viewport()->update();
}

void LogView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !selecting_) return;
    selecting_ = false;
    offer_selection();
}

// Selects the word under the pointer.
void LogView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    Spot spot = spot_at(event->position().toPoint());
    auto texts = fetch(spot.line, 1);
    if (texts.empty()) return;
    QTextBoundaryFinder words(QTextBoundaryFinder::Word, texts[0]);
    words.setPosition(spot.pos);
    // At the start of a word the previous boundary would belong to what comes before it, so the
    // position itself is used. In "ab cd", positions 3 and 4 both give 3 to 5. The finder moves as
    // it searches, so it is set back before looking for the end; -1 from it means no boundary is
    // left on that side.
    int start = (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem) ? spot.pos : words.toPreviousBoundary();
    words.setPosition(spot.pos);
    int end = words.toNextBoundary();
    anchor_ = Spot{spot.line, std::max(start, 0)};
    cursor_ = Spot{spot.line, end < 0 ? int(texts[0].size()) : end};
    // Moves before the next press then leave the word selected as it is.
    selecting_ = false;
    viewport()->update();
    offer_selection();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy_action = menu.addAction(action_text("&Copy", QKeySequence::Copy), this, &LogView::copy);
    copy_action->setEnabled(has_selection());
    QAction* all = menu.addAction(action_text("Select All", QKeySequence::SelectAll), this, &LogView::select_all);
    all->setEnabled(end_ > first_);
    menu.exec(event->globalPos());
}

// The distances are in log lines, not pixels, and lines differ in height, so the picture cannot be
// shifted by them and is painted afresh.
void LogView::scrollContentsBy(int, int) { viewport()->update(); }

const QTextLayout& LogView::laid_out(std::size_t line, const QString& text) const {
    // A cached layout is returned without looking at `text`. Whoever changes a line's text under
    // the same number must erase its entry first, as lines_changed and reload do.
    auto found = layouts_.find(line);
    if (found != layouts_.end()) return *found->second;

    auto layout = std::make_unique<QTextLayout>(text, font(), viewport());
    QTextOption option;
    option.setWrapMode(wrap_mode_);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    if (formats_) layout->setFormats(formats_(line));
    layout->beginLayout();
    // At most half the width goes to the indent, so later rows keep room for text: 300 pixels with
    // an indent of 200 indents by 150.
    const int indent = std::min(indent_, text_width() / 2);
    // Rows are placed at fixed steps of row_height, whatever height their formats give them. That
    // is why a line's height is its row count times row_height everywhere else.
    for (int y = 0;; y += row_height()) {
        QTextLine row = layout->createLine();
        if (!row.isValid()) break;
        const int in = y == 0 ? 0 : indent;
        row.setLineWidth(text_width() - in);
        row.setPosition(QPointF(in, y));
    }
    layout->endLayout();
    // The map owns the layouts through pointers, so references handed out earlier survive later
    // inserts; they end when the line's entry is erased.
    return *layouts_.emplace(line, std::move(layout)).first->second;
}

QString LogView::joined(std::size_t from, std::size_t count) const {
    QString out;
    for (const QString& line : fetch(from, count)) {
        out += line;
        out += u'\n';
    }
    return out;
}

std::vector<QString> LogView::fetch(std::size_t from, std::size_t count) const {
    from = std::max(from, first_);
    if (from >= end_ || count == 0) return {};
    return source_(from, std::min(count, end_ - from));
}

void LogView::forget_layouts() { layouts_.clear(); }

// Keeps the layouts of the lines in sight and of the last page, where new lines show.
void LogView::keep_layouts(std::size_t top, std::size_t shown) {
    const std::size_t tail = end_ - std::min(end_ - first_, page());
    std::erase_if(layouts_, [&](const auto& kept) {
        std::size_t line = kept.first;
        return (line < top || line >= top + shown) && line < tail;
    });
}

void LogView::update_range() {
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(rows_in_sight());
    // The maximum puts the last page's first line on top, so the end of the log is reached without
    // blank space scrolling in below it.
    bar->setRange(0, int(last_page_top() - first_));
}

// The first line of the last page: the top line when the view is at its end.
std::size_t LogView::last_page_top() const {
    if (end_ == first_) return first_;
    const int room = viewport()->height() - 2 * margin;
    const std::size_t count = std::min(end_ - first_, page());
    const std::size_t from = end_ - count;
    auto texts = fetch(from, count);
    std::size_t top = end_ - 1;  // the last line, even when taller than the view
    int used = 0;
    // Adds up heights from the last line upwards until one no longer fits. With room for 10 rows
    // and lines of 5, 4 and 3 rows at the end, 3 + 4 fit and 5 more do not, so the line of 4 rows
    // is the top.
    for (std::size_t i = texts.size(); i-- > 0;) {
        used += laid_out(from + i, texts[i]).lineCount() * row_height();
        if (used > room) break;
        top = from + i;
    }
    return top;
}

std::size_t LogView::top_line() const { return first_ + std::size_t(verticalScrollBar()->value()); }

// A line takes a row at least, and the last in sight may show only in part.
std::size_t LogView::page() const { return std::size_t(rows_in_sight()) + 1; }

int LogView::rows_in_sight() const { return std::max(1, (viewport()->height() - 2 * margin) / row_height()); }

// At least 1, because rows_in_sight and spot_at divide by it.
int LogView::row_height() const { return std::max(1, fontMetrics().lineSpacing()); }

int LogView::text_width() const { return std::max(1, viewport()->width() - 2 * margin); }

// The layout pointers hold until forget_layouts or keep_layouts erases their entries, so the
// result is for use at once and not for storing.
std::vector<LogView::Shown> LogView::lines_in_sight() const {
    const std::size_t top = top_line();
    auto texts = fetch(top, page());
    std::vector<Shown> shown;
    int y = margin;
    // A page of text is fetched for the case that each line takes one row. Wrapped lines fill the
    // view sooner, and the rest is then not laid out.
    for (std::size_t i = 0; i < texts.size() && y < viewport()->height(); ++i) {
        const QTextLayout& layout = laid_out(top + i, texts[i]);
        shown.push_back({top + i, std::move(texts[i]), &layout, y});
        y += layout.lineCount() * row_height();
    }
    return shown;
}

LogView::Spot LogView::spot_at(QPoint point) const {
    auto shown = lines_in_sight();
    if (shown.empty()) return Spot{end_, 0};
    for (const Shown& s : shown) {
        int height = s.layout->lineCount() * row_height();
        if (point.y() < s.y + height) {
            // Points in the margin above the first line count as its first row. With rows of 15
            // pixels and a line placed at 4, a point at 40 gives (40 - 4) / 15 = 2, its third row.
            int row = std::max(0, (point.y() - s.y) / row_height());
            return Spot{s.line, s.layout->lineAt(row).xToCursor(point.x() - margin)};
        }
    }
    return Spot{shown.back().line, int(shown.back().text.size())};  // below the last line: its end
}

LogView::Span LogView::selected_span(std::size_t line, int length) const {
    auto [begin, end] = std::minmax(anchor_, cursor_);
    // Lines strictly between the two ends are selected whole; on the end lines the positions are
    // cut to `length`, so the span can be used to slice the text directly.
    if (!has_selection() || line < begin.line || line > end.line) return {};
    int from = line == begin.line ? std::min(begin.pos, length) : 0;
    int to = line == end.line ? std::min(end.pos, length) : length;
    return {from, std::max(from, to)};
}

void LogView::offer_selection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Fills the separate mouse selection that some platforms, such as X11, paste with the middle
    // button. Elsewhere this does nothing, and the ordinary clipboard changes only through copy.
    if (clipboard->supportsSelection() && has_selection()) clipboard->setText(selected_text(), QClipboard::Selection);
}

}  // namespace widgets
