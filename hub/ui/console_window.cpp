#include "hub/ui/console_window.h"

#include <algorithm>
#include <cmath>

#include <QCheckBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "assets/asset_path.h"
#include "hub/ui/console_text.h"
#include "widgets/log_view.h"
#include "hub/ui/viewer_pin.h"

namespace hub_ui {

namespace {

const QColor panel_colour(QStringLiteral("#f0f0f0"));
// A busy relay logs faster than anyone reads: the view is redrawn at most
// this often, and once a second while lines pour in, when every redraw lays
// out and paints a screen of new lines that nobody can read at that pace (and
// each one holds up the relay's threads on the processor they share).
constexpr int redraw_gap_ms = 20;
constexpr int busy_redraw_gap_ms = 1000;
constexpr std::size_t busy_lines = 100;  // a redraw that brought more means lines pour in
constexpr std::size_t measure_chunk = 4096;  // history lines copied at a time to measure them

const QString show_check_text = QStringLiteral("Mostra messaggi in chiaro");
const QString pin_removed_text = QStringLiteral("Mostra messaggi in chiaro (PIN rimosso: riavviare il programma)");

void paint_background(QWidget* w, const QColor& colour) {
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    w->setAutoFillBackground(true);
}

// Every image of the .ico, so the system picks the size it needs. A missing
// or unreadable file gives an empty icon and the toolkit's default stays.
QIcon load_icon(const QString& path) {
    QIcon icon;
    QImageReader reader(path);
    for (int i = 0; i < 64; ++i) {
        QImage image = reader.read();
        if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
        if (!reader.jumpToNextImage()) break;
    }
    return icon;
}

// Width of `columns` digit zeros, the usual measure of a text box in characters.
int text_width(const QFont& font, int columns) {
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(QString(columns, u'0'))));
}

void size_user_list(QListWidget* list, int columns, int lines) {
    // A row's height and padding are the item delegate's; measure one.
    list->addItem(QStringLiteral("0"));
    int row_height = list->sizeHintForRow(0);
    int padding = list->sizeHintForColumn(0) - text_width(list->font(), 1);
    list->clear();
    int frame = 2 * list->frameWidth();
    list->setFixedSize(text_width(list->font(), columns) + std::max(padding, 0) + frame, row_height * lines + frame);
}

}  // namespace

ConsoleWindow::ConsoleWindow(hub::RelayOptions options, QString settings_path, QWidget* parent)
    : QWidget(parent),
      settings_path_(std::move(settings_path)),
      pin_memory_(remember_pin(settings_path_)),
      relay_(*this, std::move(options)) {
    setWindowTitle(QStringLiteral("Quorvo Server"));
    QIcon icon = load_icon(assets::asset_path(QStringLiteral("icona_server.ico")));
    if (!icon.isNull()) setWindowIcon(icon);
    paint_background(this, panel_colour);
    build_widgets();
    since_redraw_.start();
    redraw_timer_.setSingleShot(true);
    connect(&redraw_timer_, &QTimer::timeout, this, &ConsoleWindow::render_chat);
}

void ConsoleWindow::build_widgets() {
    auto* left_frame = new QFrame(this);
    left_frame->setObjectName(QStringLiteral("left_frame"));
    left_frame->setFrameShape(QFrame::NoFrame);
    paint_background(left_frame, panel_colour);

    auto* heading = new QLabel(QStringLiteral("Utenti Online"), left_frame);
    heading->setObjectName(QStringLiteral("heading"));
    heading->setAccessibleName(heading->text());
    paint_background(heading, panel_colour);

    user_list = new QListWidget(left_frame);
    user_list->setObjectName(QStringLiteral("user_list"));
    user_list->setAccessibleName(QStringLiteral("Utenti Online"));
    user_list->setFrameShape(QFrame::NoFrame);
    user_list->setAttribute(Qt::WA_MacShowFocusRect, false);
    user_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    user_list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    user_list->setSelectionMode(QAbstractItemView::SingleSelection);
    size_user_list(user_list, 35, 35);

    auto* left = new QVBoxLayout(left_frame);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(0);
    left->addWidget(heading, 0, Qt::AlignHCenter);
    left->addWidget(user_list, 0, Qt::AlignHCenter);
    left->addStretch(1);

    auto* right_frame = new QFrame(this);
    right_frame->setObjectName(QStringLiteral("right_frame"));

    auto* button_row = new QFrame(right_frame);
    button_row->setObjectName(QStringLiteral("button_row"));
    start_btn = new QPushButton(QStringLiteral("Avvia Server"), button_row);
    start_btn->setObjectName(QStringLiteral("start_btn"));
    stop_btn = new QPushButton(QStringLiteral("Stop Server"), button_row);
    stop_btn->setObjectName(QStringLiteral("stop_btn"));
    stop_btn->setEnabled(false);
    show_check = new QCheckBox(show_check_text, button_row);
    show_check->setObjectName(QStringLiteral("show_check"));
    for (QAbstractButton* b : {static_cast<QAbstractButton*>(start_btn), static_cast<QAbstractButton*>(stop_btn),
                               static_cast<QAbstractButton*>(show_check)})
        b->setAccessibleName(b->text());

    // Each control keeps its own margin on both sides, so neighbours' margins add up.
    auto* row = new QHBoxLayout(button_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addSpacing(5);
    row->addWidget(start_btn);
    row->addSpacing(5 + 5);
    row->addWidget(stop_btn);
    row->addSpacing(5 + 10);
    row->addWidget(show_check);
    row->addSpacing(10);

    ip_label = new QLabel(QStringLiteral("IP Server: non attivo"), right_frame);
    ip_label->setObjectName(QStringLiteral("ip_label"));
    ip_label->setAccessibleName(ip_label->text());

    // The view reads the lines it shows from the history, in the form of the moment.
    chat_box = new widgets::LogView([this](std::size_t from, std::size_t count) { return shown_from(from, count); },
                           &masked_offsets_, right_frame);
    chat_box->setObjectName(QStringLiteral("chat_box"));
    chat_box->setAccessibleName(QStringLiteral("Log"));
    chat_box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    chat_box->fix_size(text_width(chat_box->font(), 125), 32);

    auto* right = new QVBoxLayout(right_frame);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    right->addSpacing(5);
    right->addWidget(button_row, 0, Qt::AlignHCenter);
    right->addSpacing(5);
    right->addWidget(ip_label, 0, Qt::AlignHCenter);
    right->addWidget(chat_box, 0, Qt::AlignHCenter);
    right->addStretch(1);

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(left_frame);
    root->addWidget(right_frame, 1);

    connect(start_btn, &QPushButton::clicked, this, &ConsoleWindow::start_pressed);
    connect(stop_btn, &QPushButton::clicked, this, &ConsoleWindow::stop_pressed);
    connect(show_check, &QCheckBox::clicked, this, &ConsoleWindow::toggle_view);
}

void ConsoleWindow::open() { showMaximized(); }

void ConsoleWindow::line_logged() {
    // One post per redraw: a busy relay must not wake the UI thread for every line.
    if (chat_redraw_posted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (redraw_timer_.isActive()) return;
            redraw_timer_.start(std::max<qint64>(0, redraw_gap_ - since_redraw_.elapsed()));
        },
        Qt::QueuedConnection);
}

void ConsoleWindow::users_changed() {
    if (users_redraw_posted_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            users_redraw_posted_ = false;
            update_users_list();
        },
        Qt::QueuedConnection);
}

void ConsoleWindow::address_known(const std::string& ip, int port) {
    QString text = QStringLiteral("IP Server: %1:%2").arg(QString::fromStdString(ip)).arg(port);
    QMetaObject::invokeMethod(
        this,
        [this, text] {
            ip_label->setText(text);
            ip_label->setAccessibleName(text);
        },
        Qt::QueuedConnection);
}

// The view lays out only the lines in sight: a redraw costs the same however
// long the history has grown. Only the new lines are copied, to measure them.
void ConsoleWindow::render_chat() {
    chat_redraw_posted_ = false;  // before the read: a line logged from now on posts again
    since_redraw_.restart();
    const std::size_t before = history_next_;
    const bool first_is_new = catch_up();
    chat_box->lines_changed(first_is_new);
    redraw_gap_ = history_next_ - before > busy_lines ? busy_redraw_gap_ms : redraw_gap_ms;
    chat_box->scroll_to_end();
}

// Measures the lines logged since the last call, in both views, and forgets
// those the history no longer keeps. True when the notice of dropped lines is
// the first line now (a line of its own under a new number).
bool ConsoleWindow::catch_up() {
    bool first_is_new = false;
    const auto bounds = relay_.history().bounds();
    if (bounds.first > history_first_) {
        forget_before(bounds.first);
        first_is_new = true;
    }
    while (history_next_ < bounds.end) {
        const std::size_t chunk = std::min(measure_chunk, bounds.end - history_next_);
        auto slice = relay_.history().slice(history_next_, chunk);
        if (slice.first > history_next_) {  // more went while this ran
            forget_before(slice.first);
            first_is_new = true;
        }
        if (slice.entries.empty()) break;
        for (const auto& e : slice.entries) {
            masked_offsets_.push_back(shown_line(e, false).size());
            plain_offsets_.push_back(shown_line(e, true).size());
        }
        history_next_ += slice.entries.size();
    }
    return first_is_new;
}

void ConsoleWindow::forget_before(std::size_t first) {
    const auto notice = dropped_lines_notice(relay_.history().keep()).size();
    for (widgets::LineOffsets* offsets : {&masked_offsets_, &plain_offsets_}) {
        offsets->drop_before(first);
        offsets->push_front(notice);
    }
    history_first_ = first;
    history_next_ = std::max(history_next_, first);
}

// Lines [from, from + count) as the view shows them. Lines the history let go
// after the last measure read as the notice until the next redraw.
std::vector<QString> ConsoleWindow::shown_from(std::size_t from, std::size_t count) const {
    std::vector<QString> out;
    out.reserve(count);
    const std::size_t end = from + count;
    std::size_t line = from;
    const QString notice = dropped_lines_notice(relay_.history().keep());
    for (; line < end && line < history_first_; ++line) out.push_back(notice);
    if (line == end) return out;
    auto slice = relay_.history().slice(line, end - line);
    for (; line < end && line < slice.first; ++line) out.push_back(notice);
    for (const auto& e : slice.entries) out.push_back(shown_line(e, show_plain_messages_));
    return out;
}

std::optional<QString> ConsoleWindow::ask_pin(const QString& label) {
    QInputDialog prompt(this);
    prompt.setWindowTitle(QStringLiteral("!"));
    prompt.setLabelText(label);
    prompt.setInputMode(QInputDialog::TextInput);
    prompt.setTextEchoMode(QLineEdit::Password);
    prompt.setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));  // '*'
    prompt.setWindowModality(Qt::ApplicationModal);
    if (prompt.exec() != QDialog::Accepted) return std::nullopt;
    return prompt.textValue();
}

void ConsoleWindow::toggle_view() {
    if (!show_plain_messages_) {
        auto ask = [this](const QString& label) { return ask_pin(label); };
        Unlock result = unlock_plain_view(settings_path_, pin_memory_, ask);
        show_plain_messages_ = result == Unlock::plain;
        show_check->setChecked(show_plain_messages_);
        if (result == Unlock::damaged)
            relay_.log("PIN NON UTILIZZABILE (" + read_stored_pin(settings_path_).damage.toStdString() +
                               "): cancellare la sezione [viewer_pin] di quorvo-hub.ini e riavviare il programma");
        // Whoever deleted the PIN must not choose the next one: only a restart does.
        const QString& text = result == Unlock::removed ? pin_removed_text : show_check_text;
        show_check->setText(text);
        show_check->setAccessibleName(text);
    } else {
        show_plain_messages_ = false;
        show_check->setChecked(false);
    }
    chat_box->reload(&offsets_in_view());
    render_chat();
    redraw_gap_ = redraw_gap_ms;  // a rebuild is no sign of a busy relay
}

// Rebuilt only when a row changed: a rebuild drops the operator's selection,
// and with thousands online it takes the UI thread from the relay's threads.
void ConsoleWindow::update_users_list() {
    auto rows = user_list_rows(relay_.users());
    if (rows == shown_user_rows_) return;
    user_list->clear();
    for (const QString& row : rows) user_list->addItem(row);
    shown_user_rows_ = std::move(rows);
}

void ConsoleWindow::start_pressed() {
    relay_.start();
    start_btn->setEnabled(false);
    stop_btn->setEnabled(true);
}

void ConsoleWindow::stop_pressed() {
    relay_.stop();
    start_btn->setEnabled(true);
    stop_btn->setEnabled(false);
}

}  // namespace hub_ui
