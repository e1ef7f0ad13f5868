#pragma once
// A read-only view of a log that only grows. It lays out only the lines in
// sight and asks for their text when it needs it, so a new line costs the
// same however long the log has grown, and showing every line another way
// costs one repaint. Long lines wrap at the view's width; the scroll bar
// counts lines. The operator can select with the mouse and copy.

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <QAbstractScrollArea>
#include <QString>

class QTextLayout;

namespace console {

class LogView : public QAbstractScrollArea {
    Q_OBJECT

public:
    // Lines [from, from + count) as shown; fewer where the log ends.
    using Source = std::function<std::vector<QString>(std::size_t from, std::size_t count)>;

    explicit LogView(Source source, QWidget* parent = nullptr);
    ~LogView() override;

    // The log now holds `lines` lines; those counted before keep their text.
    void set_line_count(std::size_t lines);
    // The text of every line may have changed: what was selected no longer means the same.
    void reload();
    void scroll_to_end();
    bool at_end() const;

    std::size_t line_count() const { return lines_; }
    // The lines from `from` on, each followed by a line feed.
    QString text(std::size_t from = 0) const;
    // The lines in sight, each followed by a line feed: what a screen reader reads.
    QString text_in_sight() const;
    QString selected_text() const;
    void select_all();
    void copy() const;
    // Rows that `line` takes at the view's width.
    int rows_of(std::size_t line) const;
    // Fixes the size at `lines` rows of text `text_width` pixels wide.
    void fix_size(int text_width, int lines);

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
    std::size_t last_page_top() const;
    int rows_in_sight() const;
    std::size_t page() const;
    int row_height() const;
    int text_width() const;
    Spot spot_at(QPoint point) const;
    Span selected_span(std::size_t line, int length) const;
    bool has_selection() const { return anchor_ != cursor_; }
    void offer_selection() const;

    Source source_;
    std::size_t lines_ = 0;
    Spot anchor_;
    Spot cursor_;
    bool selecting_ = false;
    // Layouts of the lines in sight; cleared when the width, the font or the texts change.
    mutable std::unordered_map<std::size_t, std::unique_ptr<QTextLayout>> layouts_;
};

}  // namespace console
