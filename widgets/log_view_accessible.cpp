/*
 * Presents a LogView to assistive tools through Qt's text interface, turning each request into a
 * call on the view with offsets into the whole log. Qt's interface counts in int while the view
 * counts in 64 bits, so offsets and counts taken from the view pass through clamp_to_int. The
 * requests for text at, before and after an offset all rest on unit_at, which finds the bounds of
 * one character, word or line. The object stores no text or position of its own, so its answers
 * follow the view's current state.
 */
#include "widgets/log_view_accessible.h"

#include <algorithm>
#include <climits>

#include <QTextBoundaryFinder>

#include "widgets/log_view.h"

namespace widgets {

// Values below 0 become 0 and those above INT_MAX become INT_MAX, where a plain cast would wrap to
// an unrelated offset.
int clamp_to_int(std::int64_t n) { return int(std::clamp<std::int64_t>(n, 0, INT_MAX)); }

namespace {

class LogViewAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit LogViewAccessible(LogView* view) : QAccessibleWidget(view, QAccessible::EditableText) {}

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        s.multiLine = true;
        s.editable = false;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType t) override {
        // The cast must come before the conversion to void*: the text interface is a second base
        // class, whose address differs from that of the object's first base.
        if (t == QAccessible::TextInterface) return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    // selection
    void selection(int index, int* from, int* to) const override {
        // There is at most one selection, so an index other than 0 is answered like an empty one,
        // with -1 for both ends.
        auto [a, b] = index == 0 ? view()->selection_offsets() : std::pair<std::int64_t, std::int64_t>{0, 0};
        *from = a == b ? -1 : clamp_to_int(a);
        *to = a == b ? -1 : clamp_to_int(b);
    }
    int selectionCount() const override {
        auto [a, b] = view()->selection_offsets();
        return a == b ? 0 : 1;
    }
    // Replaces what was selected, as the view holds a single selection.
    void addSelection(int from, int to) override { view()->select_offsets(from, to); }
    // Two equal offsets give two equal spots, which the view takes as no selection.
    void removeSelection(int) override { view()->select_offsets(0, 0); }
    void setSelection(int, int from, int to) override { view()->select_offsets(from, to); }

    // The log has no caret of its own: it sits at the end, where lines arrive.
    int cursorPosition() const override { return characterCount(); }
    void setCursorPosition(int) override {}

    // Declaring the text(int, int) overload hides the inherited one of the same name, so this one
    // is passed on by hand.
    QString text(QAccessible::Text t) const override { return QAccessibleWidget::text(t); }
    QString text(int from, int to) const override { return view()->text_between(from, to); }
    int characterCount() const override { return clamp_to_int(view()->character_count()); }

    QString textAtOffset(int offset, QAccessible::TextBoundaryType boundary, int* from, int* to) const override {
        auto [a, b] = unit_at(offset, boundary);
        return span(a, b, from, to);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType boundary, int* from, int* to) const override {
        auto [a, b] = unit_at(offset, boundary);
        if (a <= 0 || boundary == QAccessible::NoBoundary) return span(0, 0, from, to);
        // a - 1 is the last character of the unit before. With the lines "abc" and "de", offset 5
        // lies in [4, 7), and offset 3 then gives [0, 4), "abc" with its line feed. An offset at
        // the end of the log gives the last unit.
        auto [c, d] = unit_at(a - 1, boundary);
        return span(c, d, from, to);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType boundary, int* from, int* to) const override {
        auto [a, b] = unit_at(offset, boundary);
        if (b >= characterCount() || boundary == QAccessible::NoBoundary) return span(b, b, from, to);
        // Units are half-open, so b is already the first character of the next one.
        auto [c, d] = unit_at(b, boundary);
        return span(c, d, from, to);
    }

    QRect characterRect(int offset) const override { return view()->character_rect(offset); }
    int offsetAtPoint(const QPoint& point) const override { return clamp_to_int(view()->offset_at(point)); }
    void scrollToSubstring(int from, int) override { view()->scroll_to_offset(from); }
    // The log is reported as one run without attributes, even where the view's formats colour some
    // lines.
    QString attributes(int offset, int* from, int* to) const override {
        *from = 0;
        *to = std::max(offset, characterCount());
        return {};
    }

private:
    // The cast relies on the factory below, which builds this object only for a LogView.
    LogView* view() const { return static_cast<LogView*>(widget()); }

    QString span(int a, int b, int* from, int* to) const {
        *from = a;
        *to = b;
        return a < b ? view()->text_between(a, b) : QString();
    }

    // The unit of text around `offset`: a character, a word, or a whole log
    // line with its line feed (lines, sentences and paragraphs alike).
    std::pair<int, int> unit_at(int offset, QAccessible::TextBoundaryType boundary) const {
        const int count = characterCount();
        if (boundary == QAccessible::NoBoundary) return {0, count};
        if (offset < 0 || offset >= count) return {count, count};
        if (boundary == QAccessible::CharBoundary) return {offset, offset + 1};
        LogView::LineAt line = view()->line_at(offset);
        const int start = clamp_to_int(line.start);
        // One more than the text's size, for the line feed that line_at leaves out.
        const int end = clamp_to_int(line.start + line.text.size() + 1);
        if (boundary != QAccessible::WordBoundary || offset == end - 1) return {start, end};
        QTextBoundaryFinder words(QTextBoundaryFinder::Word, line.text);
        words.setPosition(offset - start);
        // The finder works inside the line, so offsets are shifted by `start` and back. For "ab
        // cd" starting at 10, offset 14 is position 4, between boundaries 3 and 5, which gives
        // [13, 15).
        int a = words.isAtBoundary() ? offset - start : words.toPreviousBoundary();
        words.setPosition(offset - start);
        int b = words.toNextBoundary();
        return {start + std::max(a, 0), start + (b < 0 ? int(line.text.size()) : b)};
    }
};

}  // namespace

QAccessibleInterface* log_view_accessible(const QString& class_name, QObject* object) {
    // Qt asks the factory about objects of other classes too; nullptr leaves those to others. The
    // check also makes the cast below valid.
    if (class_name != QLatin1String(LogView::staticMetaObject.className()) || !object->isWidgetType()) return nullptr;
    return new LogViewAccessible(static_cast<LogView*>(object));
}

}  // namespace widgets
