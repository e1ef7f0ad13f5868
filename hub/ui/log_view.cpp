/*
 * Shows a read-only, scrollable, selectable text of numbered lines, fetching their strings through
 * a callback instead of holding the whole text. The scroll bar counts lines, not pixels: its value
 * is the number of the top line. Painting, hit testing and the search for the last page share one
 * cache of wrapped layouts keyed by line number, so a change of width, font or text has to clear
 * that cache before the scroll range is worked out again. The selection is a pair of spots, each a
 * line and a character position, turned into a span per line when it is drawn or copied.
 */
#include "hub/ui/log_view.h"

#include <algorithm>

#include <QAccessibleWidget>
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

namespace console {

namespace {

constexpr int margin = 4;  // around the text, as a text box has

// The toolkit's own words for these actions, so its translations apply.
QString action_text(const char* words, QKeySequence::StandardKey key) {
    // The tab puts the key in the menu's shortcut column as plain text. It binds nothing:
    // keyPressEvent handles the keys.
    return QCoreApplication::translate("QWidgetTextControl", words) + u'\t' +
           QKeySequence(key).toString(QKeySequence::NativeText);
}

// A read-only text to screen readers, whose value is the lines in sight.
class LogViewAccessible : public QAccessibleWidget {
public:
    explicit LogViewAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value) return static_cast<const LogView*>(widget())->text_in_sight();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* log_view_accessible(const QString& class_name, QObject* object) {
    // Null for other classes lets Qt go on to its other factories.
    if (class_name != QLatin1String(LogView::staticMetaObject.className()) || !object->isWidgetType()) return nullptr;
    return new LogViewAccessible(static_cast<LogView*>(object));
}

}  // namespace

LogView::LogView(Source source, QWidget* parent) : QAbstractScrollArea(parent), source_(std::move(source)) {
    // The comma turns a call without a result into an initialiser, so the factory is installed
    // once, with the first view, however many are built.
    static const bool accessible = (QAccessible::installFactory(log_view_accessible), true);
    Q_UNUSED(accessible);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setSingleStep(1);
    update_range();
}

LogView::~LogView() = default;

void LogView::set_line_count(std::size_t lines) {
    if (lines == lines_) return;
    // The count goes first, since update_range lays out the last page from it. The top line stays
    // where it is as the maximum grows, so a caller that wants to follow the end has to read
    // at_end() before this call.
    lines_ = lines;
    update_range();
    viewport()->update();
}

void LogView::reload() {
    // Layouts are found by line number alone, so old ones would go on showing the old text. The
    // selection goes too, as its positions count characters of that text.
    forget_layouts();
    anchor_ = cursor_ = Spot{};
    selecting_ = false;
    update_range();
    viewport()->update();
}

void LogView::scroll_to_end() { verticalScrollBar()->setValue(verticalScrollBar()->maximum()); }

bool LogView::at_end() const { return verticalScrollBar()->value() == verticalScrollBar()->maximum(); }

QString LogView::text(std::size_t from) const { return joined(from, lines_); }

QString LogView::text_in_sight() const { return joined(std::size_t(verticalScrollBar()->value()), std::size_t(rows_in_sight())); }

QString LogView::selected_text() const {
    if (!has_selection() || lines_ == 0) return {};
    auto [begin, end] = std::minmax(anchor_, cursor_);
    std::size_t last = std::min(end.line, lines_ - 1);
    auto texts = fetch(begin.line, last - begin.line + 1);
    QString out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        std::size_t line = begin.line + i;
        Span span = selected_span(line, int(texts[i].size()));
        out += QStringView(texts[i]).mid(span.from, span.to - span.from);
        if (line != end.line) out += u'\n';
    }
    return out;
}

void LogView::select_all() {
    if (lines_ == 0) return;
    anchor_ = Spot{};
    cursor_ = Spot{lines_, 0};  // after the last line feed
    viewport()->update();
    offer_selection();
}

void LogView::copy() const {
    if (has_selection()) QGuiApplication::clipboard()->setText(selected_text());
}

int LogView::rows_of(std::size_t line) const {
    auto texts = fetch(line, 1);
    return texts.empty() ? 0 : laid_out(line, texts[0]).lineCount();
}

void LogView::fix_size(int text_width, int lines) {
    int frame = 2 * frameWidth();
    // One pixel to spare: the layout's sums of advances may round above the font's.
    setFixedSize(text_width + 1 + 2 * margin + frame + verticalScrollBar()->sizeHint().width(),
                 row_height() * lines + 2 * margin + frame);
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
        // The marks are laid over the cached layout at drawing time, so a changed selection needs
        // a repaint but no new layout.
        if (span.to > span.from) marks.append({span.from, span.to - span.from, marked});
        s.layout->draw(&painter, QPointF(margin, s.y), marks);
    }
    // Only after the drawing: `shown` points into the cache that this trims.
    keep_layouts(std::size_t(verticalScrollBar()->value()), shown.size());
}

void LogView::resizeEvent(QResizeEvent* event) {
    // The wrapping depends on the width. update_range lays out the last page at once, so stale
    // layouts have to be gone before it runs.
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
    // With Shift the old anchor stays, and the click moves only the other end of the selection.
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
    // Brought back inside the viewport after the scroll, so the selection ends on a line now in
    // sight, at the edge the pointer crossed.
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
    // On the first character of a word, stepping back would take in what comes before it. In "ab
    // cd", position 3 stays 3, while position 4 steps back to 3; both end at 5.
    int start = (words.boundaryReasons() & QTextBoundaryFinder::StartOfItem) ? spot.pos : words.toPreviousBoundary();
    // The step back moved the finder, so it is set again before looking forward. At the end of the
    // line there is no next boundary and the result is -1, which becomes the line's length below.
    words.setPosition(spot.pos);
    int end = words.toNextBoundary();
    anchor_ = Spot{spot.line, std::max(start, 0)};
    cursor_ = Spot{spot.line, end < 0 ? int(texts[0].size()) : end};
    selecting_ = false;
    viewport()->update();
    offer_selection();
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy_action = menu.addAction(action_text("&Copy", QKeySequence::Copy), this, &LogView::copy);
    copy_action->setEnabled(has_selection());
    QAction* all = menu.addAction(action_text("Select All", QKeySequence::SelectAll), this, &LogView::select_all);
    all->setEnabled(lines_ > 0);
    menu.exec(event->globalPos());
}

// The offsets count lines, and a line may wrap to several rows, so they cannot serve to shift
// pixels; the whole viewport is repainted.
void LogView::scrollContentsBy(int, int) { viewport()->update(); }

// `text` is used only when the line has no layout yet; until forget_layouts a line number has to
// stand for the same text. The reference holds until keep_layouts or forget_layouts drops the
// line.
const QTextLayout& LogView::laid_out(std::size_t line, const QString& text) const {
    auto found = layouts_.find(line);
    if (found != layouts_.end()) return *found->second;

    auto layout = std::make_unique<QTextLayout>(text, font(), viewport());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout->setTextOption(option);
    layout->setCacheEnabled(true);
    layout->beginLayout();
    // Rows are placed at multiples of row_height(), not at their natural heights. The other
    // methods rely on this when they take a line's height as its row count times row_height().
    for (int y = 0;; y += row_height()) {
        QTextLine row = layout->createLine();
        if (!row.isValid()) break;
        row.setLineWidth(text_width());
        row.setPosition(QPointF(0, y));
    }
    layout->endLayout();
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

// The source is never asked for a line at or past lines_. Callers may pass a count that is too
// large, as text() does, and get what is left.
std::vector<QString> LogView::fetch(std::size_t from, std::size_t count) const {
    if (from >= lines_ || count == 0) return {};
    return source_(from, std::min(count, lines_ - from));
}

void LogView::forget_layouts() { layouts_.clear(); }

// Keeps the layouts of the lines in sight and of the last page, where new lines show.
void LogView::keep_layouts(std::size_t top, std::size_t shown) {
    // With 1000 lines and a page of 33 the tail starts at 967. A view whose top is 100 then keeps
    // 100 to 132 and 967 to 999, so update_range finds the last page laid out when a few lines are
    // added.
    const std::size_t tail = lines_ > page() ? lines_ - page() : 0;
    std::erase_if(layouts_, [&](const auto& kept) {
        std::size_t line = kept.first;
        return (line < top || line >= top + shown) && line < tail;
    });
}

void LogView::update_range() {
    QScrollBar* bar = verticalScrollBar();
    bar->setPageStep(rows_in_sight());
    // The maximum is a top line, not the last line, so scrolling stops with the last page filled.
    bar->setRange(0, int(last_page_top()));
}

// The first line of the last page: the top line when the view is at its end.
std::size_t LogView::last_page_top() const {
    if (lines_ == 0) return 0;
    const int room = viewport()->height() - 2 * margin;
    const std::size_t count = std::min(lines_, page());
    const std::size_t from = lines_ - count;
    auto texts = fetch(from, count);
    std::size_t top = lines_ - 1;  // the last line, even when taller than the view
    int used = 0;
    for (std::size_t i = texts.size(); i-- > 0;) {
        used += laid_out(from + i, texts[i]).lineCount() * row_height();
        if (used > room) break;
        top = from + i;
    }
    return top;
}

// A line takes a row at least, and the last in sight may show only in part.
std::size_t LogView::page() const { return std::size_t(rows_in_sight()) + 1; }

int LogView::rows_in_sight() const { return std::max(1, (viewport()->height() - 2 * margin) / row_height()); }

int LogView::row_height() const { return std::max(1, fontMetrics().lineSpacing()); }

int LogView::text_width() const { return std::max(1, viewport()->width() - 2 * margin); }

std::vector<LogView::Shown> LogView::lines_in_sight() const {
    const std::size_t top = std::size_t(verticalScrollBar()->value());
    auto texts = fetch(top, page());
    std::vector<Shown> shown;
    int y = margin;
    for (std::size_t i = 0; i < texts.size() && y < viewport()->height(); ++i) {
        const QTextLayout& layout = laid_out(top + i, texts[i]);
        // The text is moved only after laid_out has read it. The layout pointer outlives later
        // additions to the cache, since each layout is an allocation of its own.
        shown.push_back({top + i, std::move(texts[i]), &layout, y});
        y += layout.lineCount() * row_height();
    }
    return shown;
}

LogView::Spot LogView::spot_at(QPoint point) const {
    auto shown = lines_in_sight();
    if (shown.empty()) return Spot{lines_, 0};
    for (const Shown& s : shown) {
        int height = s.layout->lineCount() * row_height();
        if (point.y() < s.y + height) {
            // A point in the margin above the first line gives a negative distance; it counts as
            // the first row.
            int row = std::max(0, (point.y() - s.y) / row_height());
            return Spot{s.line, s.layout->lineAt(row).xToCursor(point.x() - margin)};
        }
    }
    return Spot{shown.back().line, int(shown.back().text.size())};  // below the last line: its end
}

LogView::Span LogView::selected_span(std::size_t line, int length) const {
    auto [begin, end] = std::minmax(anchor_, cursor_);
    if (!has_selection() || line < begin.line || line > end.line) return {};
    int from = line == begin.line ? std::min(begin.pos, length) : 0;
    int to = line == end.line ? std::min(end.pos, length) : length;
    return {from, std::max(from, to)};
}

void LogView::offer_selection() const {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Fills the separate mouse selection that systems such as X11 have, leaving the ordinary
    // clipboard alone. It fetches all the selected text, so a drag calls it once, on release, and
    // not at each move.
    if (clipboard->supportsSelection() && has_selection()) clipboard->setText(selected_text(), QClipboard::Selection);
}

}  // namespace console
