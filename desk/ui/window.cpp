/*
 * Builds the fixed-size chat window and turns what the user does into calls of the callbacks its
 * owner sets, while the owner pushes in chat lines, users and the connection state. Chat lines lie
 * in three containers that run in step (text, look, offsets), and the log view reads them back
 * through callbacks. The user list follows users_ row by row; a message's addressee is the
 * selected row's user or, failing that, gone_, a selected user who has left. Closing asks first
 * while connected, and minimising hides the window where can_hide allows it.
 */
#include "desk/ui/window.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "assets/asset_path.h"
#include "protocol/user_list.h"
#include "widgets/log_view.h"

namespace desk {

namespace {

constexpr int window_width = 865;
constexpr int window_height = 608;

// Widths in characters are counted in "0"s, heights in line spacings.
// The text layout places glyphs at fractions of a pixel: one pixel to spare.
int chars(const QWidget* w, int n) {
    // The advance is rounded up before the spare pixel is added: at 7.3 pixels a "0", 15
    // characters take 109.5, which becomes 110 and then 111.
    return static_cast<int>(std::ceil(QFontMetricsF(w->font()).horizontalAdvance(QString(n, QLatin1Char('0'))))) + 1;
}
int lines(const QWidget* w, int n) { return n * w->fontMetrics().lineSpacing(); }

// Fixed pitch, as a log reads best, at the size of the window's font; DejaVu's
// compact one lets 80 characters and 33 lines fit the fixed window.
QFont chat_font(const QFont& window_font) {
    QFont f(QStringLiteral("DejaVu Sans Mono"));
    // Where the named family isn't installed, the hint steers Qt to another fixed-pitch font.
    f.setStyleHint(QFont::Monospace);
    f.setPointSizeF(window_font.pointSizeF());
    return f;
}

// A line edit's own size hint is 17 "x"s plus its frame and margins.
int entry_width(const QLineEdit* e, int n) {
    // Taking the 17 "x"s off the hint leaves the frame and margins: a hint of 142 with 7-pixel
    // "x"s leaves 23, and a chars() of 111 makes the entry 134 wide.
    return e->sizeHint().width() - 17 * e->fontMetrics().horizontalAdvance(QLatin1Char('x')) + chars(e, n);
}

void name_after_text(QLabel* l) { l->setAccessibleName(l->text()); }
void name_after_text(QPushButton* b) { b->setAccessibleName(b->text()); }

}  // namespace

// --- user list ------------------------------------------------------------------

int UserList::nearest_row(int y) const {
    // An empty list has no item(0) to measure below; callers take the -1 as no row.
    if (count() == 0) return -1;
    // A fixed x near the left edge makes the height alone decide, wherever in the row the click
    // fell.
    QModelIndex at = indexAt(QPoint(1, y));
    if (at.isValid()) return at.row();
    // Off the rows: the nearer end of the list.
    return y < visualItemRect(item(0)).top() ? 0 : count() - 1;
}

bool UserList::toggle_user_selection(int y) {
    int row = nearest_row(y);
    if (row < 0) return false;
    // The nearest row counts here too, so a click below the last line deselects that line if it is
    // the selected one.
    if (item(row)->isSelected()) {
        item(row)->setSelected(false);
        return true;
    }
    // Below the last line the list's own handling would select nothing: the
    // click goes to the nearest line, as on it.
    if (indexAt(QPoint(1, y)).isValid()) return false;
    setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    return true;
}

void UserList::mousePressEvent(QMouseEvent* event) {
    // Other buttons skip the toggle and go straight to the list's own handling, as does a left
    // click on an unselected row.
    if (event->button() == Qt::LeftButton && toggle_user_selection(event->position().toPoint().y())) {
        event->accept();
        return;
    }
    QListWidget::mousePressEvent(event);
}

// The second press of a double click counts as a click of its own.
void UserList::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

// --- window ---------------------------------------------------------------------

ChatWindow::ChatWindow(QWidget* parent) : QWidget(parent) {
    setObjectName("root");
    setWindowTitle(QStringLiteral("Quorvo Client"));
    setWindowIcon(QIcon(assets::asset_path(QStringLiteral("icona.ico"))));
    setFixedSize(window_width, window_height);
    build();
}

// The widgets are children of the window or of its panels, and Qt deletes them with their parents;
// the raw member pointers own nothing.
void ChatWindow::build() {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* left = new QWidget(this);
    left->setObjectName("left");
    auto* left_col = new QVBoxLayout(left);
    left_col->setContentsMargins(0, 0, 0, 0);
    left_col->setSpacing(0);
    users_label = new QLabel(QStringLiteral("Utenti Online"), left);
    users_label->setObjectName("users_label");
    name_after_text(users_label);
    user_list = new UserList(left);
    user_list->setObjectName("user_list");
    user_list->setAccessibleName(QStringLiteral("Elenco utenti online"));
    user_list->setSelectionMode(QAbstractItemView::SingleSelection);
    int list_frame = 2 * user_list->frameWidth();
    // The fixed size includes the frame, so its width is added for both sides to leave the full 30
    // characters and 36 lines inside.
    user_list->setFixedSize(chars(user_list, 30) + list_frame, lines(user_list, 36) + list_frame);
    left_col->addWidget(users_label, 0, Qt::AlignHCenter);
    left_col->addWidget(user_list, 0, Qt::AlignHCenter);
    left_col->addStretch(1);
    outer->addWidget(left);

    auto* right = new QWidget(this);
    right->setObjectName("right");
    auto* right_col = new QVBoxLayout(right);
    right_col->setContentsMargins(0, 0, 0, 0);
    right_col->setSpacing(0);

    auto* top = new QWidget(right);
    top->setObjectName("top");
    auto* top_row = new QHBoxLayout(top);
    top_row->setContentsMargins(0, 0, 0, 0);
    top_row->setSpacing(0);
    ip_label = new QLabel(QStringLiteral("IP (auto/manuale):"), top);
    ip_label->setObjectName("ip_label");
    name_after_text(ip_label);
    ip_entry = new QLineEdit(QStringLiteral("auto"), top);
    ip_entry->setObjectName("ip_entry");
    ip_entry->setAccessibleName(ip_label->text());
    ip_label->setBuddy(ip_entry);
    // Fifteen characters hold the longest dotted IPv4 address, such as 255.255.255.255.
    ip_entry->setFixedWidth(entry_width(ip_entry, 15));
    toggle_btn = new QPushButton(QStringLiteral("Connetti"), top);
    toggle_btn->setObjectName("toggle_btn");
    name_after_text(toggle_btn);
    info_btn = new QPushButton(QStringLiteral(" ? "), top);
    info_btn->setObjectName("info_btn");
    name_after_text(info_btn);
    info_btn->setAccessibleDescription(QStringLiteral("Informazioni"));
    top_row->addWidget(ip_label);
    top_row->addWidget(ip_entry);
    top_row->addSpacing(5);
    top_row->addWidget(toggle_btn);
    top_row->addSpacing(5 + 15);
    top_row->addWidget(info_btn);
    top_row->addSpacing(15);
    right_col->addSpacing(5);
    right_col->addWidget(top, 0, Qt::AlignHCenter);
    right_col->addSpacing(5);

    // Read-only: the view has no way to edit what it shows.
    chat = new widgets::LogView([this](std::size_t from, std::size_t count) { return chat_lines_from(from, count); },
                                &chat_offsets_, right);
    chat->setObjectName("chat");
    chat->setAccessibleName(QStringLiteral("Conversazione"));
    // Set before the indent and the size further down, which are measured in this font.
    chat->setFont(chat_font(chat->font()));
    chat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    chat->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chat->set_wrap_mode(QTextOption::WrapAnywhere);
    chat->set_formats([this](std::size_t line) {
        if (line < chat_offsets_.first() || line >= chat_offsets_.end()) return QList<QTextLayout::FormatRange>();
        const std::size_t at = line - chat_offsets_.first();
        return line_formats(chat_looks_[at], int(chat_lines_[at].size()));
    });
    // A wrapped line's rows after the first start four characters in.
    chat->set_continuation_indent(chars(chat, 4) - 1);
    // The view adds the pixel to spare that chars() counts.
    chat->fix_size(chars(chat, 80) - 1, 33);
    right_col->addWidget(chat, 0, Qt::AlignHCenter);

    auto* bottom = new QWidget(right);
    bottom->setObjectName("bottom");
    auto* bottom_row = new QHBoxLayout(bottom);
    bottom_row->setContentsMargins(9, 5, 9, 5);
    bottom_row->setSpacing(0);
    entry = new QLineEdit(bottom);
    entry->setObjectName("entry");
    entry->setAccessibleName(QStringLiteral("Messaggio"));
    send_btn = new QPushButton(QStringLiteral("Invia"), bottom);
    send_btn->setObjectName("send_btn");
    name_after_text(send_btn);
    bottom_row->addWidget(entry, 1);
    bottom_row->addSpacing(5);
    bottom_row->addWidget(send_btn);
    right_col->addWidget(bottom);
    right_col->addStretch(1);
    outer->addWidget(right, 1);

    connect(toggle_btn, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so the callbacks are tested before use and an
        // unset one makes the button do nothing.
        if (on_toggle) on_toggle(typed_address());
    });
    connect(info_btn, &QPushButton::clicked, this, [this] {
        // The fingerprint is asked for at each click, so the dialog shows the key as it stands
        // then.
        show_info(this, relay_fingerprint ? relay_fingerprint() : std::string(), on_forget_relay);
    });
    connect(entry, &QLineEdit::returnPressed, this, &ChatWindow::send);
    // A row the user picks (or unpicks) replaces the one that left.
    connect(user_list, &QListWidget::itemSelectionChanged, this, [this] {
        // Changes made while set_users refills the list are not the user's choice and must not
        // forget gone_. select_user runs with listing_ false, so a row it newly selects counts as
        // a pick.
        if (!listing_) gone_.reset();
    });
    connect(send_btn, &QPushButton::clicked, this, &ChatWindow::send);
}

void ChatWindow::append_line(const QString& line) { append_lines({line}); }

void ChatWindow::append_lines(const QStringList& lines) {
    std::vector<LookedLine> plain;
    plain.reserve(std::size_t(lines.size()));
    // An empty look lets plain lines share the one path that stores and trims.
    for (const QString& l : lines) plain.push_back({l, {}});
    append_lines(std::move(plain));
}

void ChatWindow::append_lines(std::vector<LookedLine> lines) {
    if (lines.empty()) return;
    // More than the view keeps: only the newest are worth keeping.
    std::size_t skip = lines.size() - std::min<std::size_t>(lines.size(), max_chat_lines);
    // For a batch of 100,003 lines skip is 3 and the oldest three are never stored; a batch within
    // the limit starts at 0.
    for (std::size_t i = skip; i < lines.size(); ++i) {
        // A line feed inside a line starts a line of its own, as it did in a text box.
        if (lines[i].text.contains(QLatin1Char('\n'))) {
            // Each part keeps the line's look. Empty parts stay too: a text ending in a line feed
            // adds an empty line after it.
            LineLook look = lines[i].look;
            for (const QString& part : lines[i].text.split(QLatin1Char('\n'))) {
                keep_chat_line(part, look);
                look.name_size = 0;  // the name was in the first part
            }
        } else {
            keep_chat_line(std::move(lines[i].text), lines[i].look);
        }
    }
    // Trimming comes after the loop because split lines can add more than the batch counted. With
    // first() at 0 and 100,005 lines held, kept_from is 5 and five lines are dropped.
    const std::size_t kept_from = chat_offsets_.end() - std::min<std::size_t>(chat_offsets_.size(), max_chat_lines);
    const std::size_t dropped = kept_from - chat_offsets_.first();
    // This moves first(), so dropped has to be worked out before it. The same number then leaves
    // the front of both deques, or looks and texts would no longer match their line numbers.
    chat_offsets_.drop_before(kept_from);
    chat_lines_.erase(chat_lines_.begin(), chat_lines_.begin() + std::ptrdiff_t(dropped));
    chat_looks_.erase(chat_looks_.begin(), chat_looks_.begin() + std::ptrdiff_t(dropped));
    // The view is told once the three containers agree again, since it reads them through the
    // callbacks.
    chat->lines_changed();
    chat->scroll_to_end();
}

void ChatWindow::keep_chat_line(QString line, LineLook look) {
    // The size is taken before the text is moved away on the next line.
    chat_offsets_.push_back(line.size());
    chat_lines_.push_back(std::move(line));
    chat_looks_.push_back(look);
}

std::vector<QString> ChatWindow::chat_lines_from(std::size_t from, std::size_t count) const {
    from = std::clamp(from, chat_offsets_.first(), chat_offsets_.end());
    count = std::min(count, chat_offsets_.end() - from);
    auto begin = chat_lines_.begin() + std::ptrdiff_t(from - chat_offsets_.first());
    return {begin, begin + std::ptrdiff_t(count)};
}

void ChatWindow::focus_entry() { entry->setFocus(Qt::OtherFocusReason); }

std::string ChatWindow::typed_address() const { return ip_entry->text().toStdString(); }

void ChatWindow::show_typed_address(const std::string& typed) { ip_entry->setText(QString::fromStdString(typed)); }

void ChatWindow::set_users(std::vector<proto::UserEntry> users) {
    std::optional<proto::UserEntry> selected;
    // The row is an index into the old users_, so the entry is copied out before the list and the
    // vector are replaced.
    if (auto rows = user_list->selectedItems(); !rows.isEmpty())
        selected = users_.at(static_cast<std::size_t>(user_list->row(rows.first())));
    listing_ = true;
    user_list->clear();
    users_ = std::move(users);
    for (const auto& u : users_) user_list->addItem(QString::fromStdString(proto::user_row(u)));
    // With no row selected gone_ stays as it is, so a user who left earlier remains the addressee
    // through further list updates.
    if (selected) {
        // The whole entry is compared, not the name alone, so a namesake at another address isn't
        // selected in place of the user picked.
        auto still = std::ranges::find(users_, *selected);
        if (still != users_.end())
            user_list->setCurrentRow(int(still - users_.begin()), QItemSelectionModel::ClearAndSelect);
        else
            gone_ = selected->name;
    }
    listing_ = false;
}

void ChatWindow::show_connection_state(bool connected) {
    connected_ = connected;
    toggle_btn->setText(connected ? QStringLiteral("Disconnetti") : QStringLiteral("Connetti"));
    // The accessible name is a copy of the text and has to be renewed whenever the text changes.
    name_after_text(toggle_btn);
    ip_entry->setEnabled(!connected);
}

std::optional<std::string> ChatWindow::get_selected_user() const {
    const auto selected = user_list->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    // A row of -1 would become a huge unsigned number and fail the range check below.
    auto row = static_cast<std::size_t>(user_list->row(selected.first()));
    // No name, no addressee: the text goes to everyone.
    if (row >= users_.size() || users_[row].name.empty()) return std::nullopt;
    return users_[row].name;
}

Addressee ChatWindow::addressee() const {
    // A selected row wins over gone_; with neither, the default Addressee is returned.
    if (auto name = get_selected_user()) return {Addressee::Kind::user, *name};
    if (gone_) return {Addressee::Kind::gone, *gone_};
    return {};
}

void ChatWindow::send() {
    if (!on_send) return;
    // Sent empties both the entry and gone_. Refused leaves the text but drops gone_, so
    // addressee() can answer differently at the next press. Kept changes nothing. The selected row
    // stays in each case, so further messages go to the same user.
    switch (on_send(entry->text().toStdString(), addressee())) {
    case SendResult::sent:
        entry->clear();
        focus_entry();
        gone_.reset();
        break;
    case SendResult::refused: gone_.reset(); break;  // the second press goes to everyone
    case SendResult::kept: break;
    }
}

// --- closing and the tray -------------------------------------------------------

bool ChatWindow::on_close() {
    if (!connected_) return true;
    auto answer = QMessageBox::question(this, QStringLiteral("Quorvo"),
                                        QStringLiteral("Sei ancora connesso.\nVuoi chiudere davvero l'app?"),
                                        QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // Any answer but Yes keeps both the window and the connection.
    if (answer != QMessageBox::Yes) return false;
    if (on_close_connection) on_close_connection();
    return true;
}

void ChatWindow::closeEvent(QCloseEvent* event) {
    if (on_close()) {
        event->accept();
    } else {
        event->ignore();
    }
}

// Minimising may reach us as a state change, an unmap, or both; the check is
// the same either way.
void ChatWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && isMinimized()) on_minimize();
    // Qt sends this event on losing activation as well; in_front() lets just the gain through.
    if (event->type() == QEvent::ActivationChange && in_front() && on_front) on_front();
}

void ChatWindow::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Spontaneous means the window system hid the window. The program's own hide() is not, so
    // hide_window doesn't start another check.
    if (event->spontaneous()) on_minimize();
}

// Without a tray to come back from, a minimised window stays on the taskbar.
void ChatWindow::on_minimize() {
    // The short wait lets the window state settle before it is tested. If both a state change and
    // an unmap arrive, two checks run, and hiding twice does no harm. With `this` as context, the
    // timer is dropped if the window is destroyed first.
    QTimer::singleShot(10, this, [this] {
        if (isVisible() && isMinimized() && can_hide && can_hide()) on_close_hide();
    });
}

// Queued, so the hiding runs from the event loop after the current handler has returned.
void ChatWindow::on_close_hide() { QMetaObject::invokeMethod(this, &ChatWindow::hide_window, Qt::QueuedConnection); }

// Hidden entirely: off the screen and out of the taskbar.
void ChatWindow::hide_window() { hide(); }

void ChatWindow::bring_to_front() {
    // Comes first because activateWindow works on a visible window; it also undoes both hiding and
    // minimising.
    showNormal();
    raise();
    activateWindow();
}

bool ChatWindow::in_front() const { return isVisible() && !isMinimized() && isActiveWindow(); }

void ChatWindow::show_unread(int count) {
    const QString title = QStringLiteral("Quorvo Client");
    // The title is built afresh from the bare name, so counts don't pile up: 3 gives "(3) Quorvo
    // Client".
    setWindowTitle(count > 0 ? QStringLiteral("(%1) ").arg(count) + title : title);
}

void ChatWindow::select_user(const std::string& name) {
    // The first match is taken; an unlisted name leaves the selection alone.
    auto found = std::ranges::find(users_, name, &proto::UserEntry::name);
    if (found != users_.end()) user_list->setCurrentRow(int(found - users_.begin()), QItemSelectionModel::ClearAndSelect);
}

void show_info(QWidget* parent, const std::string& fingerprint, const std::function<bool()>& forget) {
    QMessageBox box(QMessageBox::Information, QStringLiteral("Informazioni"),
                    QStringLiteral("Quorvo\nVersione 1.0\n\n"
                                   "Applicazione Quorvo con supporto messaggi privati,\n"
                                   "notifiche e tray icon."),
                    QMessageBox::Ok, parent);
    const QString shown = fingerprint.empty() ? QStringLiteral("nessuna") : QString::fromStdString(fingerprint);
    box.setInformativeText(QStringLiteral("Impronta del server: ") + shown);
    QAbstractButton* forget_btn = nullptr;
    // The button is offered when there is a key to forget and a callback to do it; otherwise
    // forget_btn stays null.
    if (!fingerprint.empty() && forget)
        forget_btn = box.addButton(QStringLiteral("Dimentica server"), QMessageBox::ActionRole);
    box.exec();
    // The null test comes first, so that a button that was not added can't equal a null
    // clickedButton().
    if (!forget_btn || box.clickedButton() != forget_btn) return;
    // No is the default here, so pressing Enter by habit keeps the key.
    auto answer = QMessageBox::question(
        parent, QStringLiteral("Quorvo"),
        QStringLiteral("Dimenticare il server con impronta %1?\n"
                       "La prossima connessione si fiderà del server che risponde.")
            .arg(shown),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    // forget() runs after a Yes and not otherwise; when it returns false, the user is told why the
    // key stays.
    if (answer == QMessageBox::Yes && !forget())
        QMessageBox::information(parent, QStringLiteral("Quorvo"),
                                 QStringLiteral("Questo server è indicato da un file (server.txt o quello "
                                                "dell'amministratore): non può essere dimenticato da qui."));
}

}  // namespace desk
