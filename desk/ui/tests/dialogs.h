#pragma once
// Answers the program's message boxes from inside the test, as a user would.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

// While it lives, presses `button` on the first message box that opens and
// notes what that box said.
class DialogAnswer {
public:
    explicit DialogAnswer(QMessageBox::StandardButton button) : poll_(std::make_unique<QTimer>()) {
        QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this, button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible()) return;
            poll_->stop();
            shown = true;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = static_cast<int>(box->standardButtons());
            if (QAbstractButton* b = box->button(button)) b->click();
        });
        poll_->start(20);
    }

    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;

private:
    std::unique_ptr<QTimer> poll_;
};
