#pragma once
// A read-only view of a log that grows at its end and may lose lines at its
// start. It lays out only the lines in sight and asks for their text when it
// needs it, so a new line costs the same however long the log has grown, and
// showing every line another way costs one repaint. Long lines wrap at the
// view's width; the scroll bar counts lines. The user can select with the
// mouse and copy; assistive tools read the whole log as one text, through the
// line offsets its owner keeps, without a copy of it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QString>
#include <QTextLayout>
#include <QTextOption>


namespace widgets {

class LineOffsets;

class LogView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Lines [from, from + count) as shown, numbered as in the offsets; fewer where the log ends.
    using Source = std::function<std::vector<QString>(std::size_t from, std::size_t count)>;
    // How the parts of one line look (colour, weight, slant); its text stays as it is.
    using Formats = std::function<QList<QTextLayout::FormatRange>(std::size_t line)>;

    // `offsets` says which lines the log holds and how long each is; its owner
    // changes it and then calls lines_changed or reload.
    LogView(Source source, const LineOffsets* offsets, QWidget* parent = nullptr);
    ~LogView() override;

    // Lines were added at the end or dropped from the start. Lines that stay
    // keep their text; `first_is_new`: the first line shown is another one now.
    void lines_changed(bool first_is_new = false);
    // The text of every line may have changed (shown from `offsets` now):
    // what was selected no longer means the same.
    void reload(const LineOffsets* offsets);
    void scroll_to_end();
    bool at_end() const;

    std::size_t line_count() const { return end_ - first_; }
    std::size_t first_line() const { return first_; }
    // The lines from `from` on, each followed by a line feed.
    QString text(std::size_t from = 0) const;
    QString selected_text() const;
    void select_all();
    void copy() const;

    // The whole log as one text, each line followed by a line feed.
    std::int64_t character_count() const;
    // Characters [from, to) of the whole text.
    QString text_between(std::int64_t from, std::int64_t to) const;
    // The line that holds `offset` and where it starts; its text has no line feed.
    struct LineAt {
        std::int64_t start = 0;
        QString text;
    };
    LineAt line_at(std::int64_t offset) const;
    // The selection as offsets into the whole text; from == to when none.
    std::pair<std::int64_t, std::int64_t> selection_offsets() const;
    void select_offsets(std::int64_t from, std::int64_t to);
    // Screen rectangle of the character at `offset`; empty when out of sight.
    QRect character_rect(std::int64_t offset) const;
    // The offset at a point on the screen; -1 when outside the text in sight.
    std::int64_t offset_at(QPoint global) const;
    void scroll_to_offset(std::int64_t offset);
    // Rows that `line` takes at the view's width.
    int rows_of(std::size_t line) const;
    // Fixes the size at `lines` rows of text `text_width` pixels wide.
    void fix_size(int text_width, int lines);
    // Where long lines break; at word boundaries where it can unless told.
    void set_wrap_mode(QTextOption::WrapMode mode);
    // Each line's look; plain text unless told.
    void set_formats(Formats formats);
    // Rows after a line's first start this many pixels in, so that no text
    // can start a row where a line of its own would.
    void set_continuation_indent(int pixels);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    // A place in the text: before character `pos` of line `line`.
    struct Spot {
        std::size_t line = 0;
        int pos = 0;
        auto operator<=>(const Spot&) const = default;
    };
    // The selected characters of one line, [from, to); empty when none.
    struct Span {
        int from = 0;
        int to = 0;
    };
    // A line in sight, with the place of its first row.
    struct Shown {
        std::size_t line;
        QString text;
        const QTextLayout* layout;
        int y;
    };

    const QTextLayout& laid_out(std::size_t line, const QString& text) const;
    std::vector<QString> fetch(std::size_t from, std::size_t count) const;
    QString joined(std::size_t from, std::size_t count) const;
    std::vector<Shown> lines_in_sight() const;
    void forget_layouts();
    void keep_layouts(std::size_t top, std::size_t shown);
    void update_range();
    void tell_assistive_tools(std::size_t old_first, std::size_t old_end, std::int64_t old_total, bool first_is_new);
    std::size_t top_line() const;
    std::size_t last_page_top() const;
    std::int64_t offset_of(Spot spot) const;
    Spot spot_of(std::int64_t offset) const;
    int rows_in_sight() const;
    std::size_t page() const;
    int row_height() const;
    int text_width() const;
    Spot spot_at(QPoint point) const;
    Span selected_span(std::size_t line, int length) const;
    bool has_selection() const { return anchor_ != cursor_; }
    void offer_selection() const;

    Source source_;
    const LineOffsets* offsets_;
    std::size_t first_ = 0;  // the lines shown, [first_, end_), as of the last change
    std::size_t end_ = 0;
    std::int64_t total_ = 0;  // characters of the whole text, as of the last change
    Spot anchor_;
    Spot cursor_;
    bool selecting_ = false;
    QTextOption::WrapMode wrap_mode_ = QTextOption::WrapAtWordBoundaryOrAnywhere;
    Formats formats_;
    int indent_ = 0;
    // Layouts of the lines in sight; cleared when the width, the font or the texts change.
    mutable std::unordered_map<std::size_t, std::unique_ptr<QTextLayout>> layouts_;
};

}  // namespace widgets
