#pragma once
// Answers the program's message boxes from inside the test, as a user would.

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <memory>

// While it lives, presses `button` (or the button showing `button_text`) on
// the first message box that opens (titled `only_title`, if given) and notes
// what that box said.
class DialogAnswer {
public:
    explicit DialogAnswer(QMessageBox::StandardButton button, QString only_title = {})
        : DialogAnswer(only_title, [button](QMessageBox* box) { return box->button(button); }) {}
    DialogAnswer(const QString& button_text, QString only_title)
        : DialogAnswer(only_title, [button_text](QMessageBox* box) -> QAbstractButton* {
              for (QAbstractButton* b : box->buttons())
                  if (b->text() == button_text) return b;
              return nullptr;
          }) {}

    QString informative;

    bool shown = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;

private:
    template <class Pick>
    DialogAnswer(QString only_title, Pick pick) : poll_(std::make_unique<QTimer>()) {
        QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this, only_title, pick] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible() || (!only_title.isEmpty() && box->windowTitle() != only_title)) return;
            poll_->stop();
            shown = true;
            title = box->windowTitle();
            text = box->text();
            informative = box->informativeText();
            icon = box->icon();
            buttons = static_cast<int>(box->standardButtons());
            if (QAbstractButton* b = pick(box)) b->click();
        });
        poll_->start(20);
    }

    std::unique_ptr<QTimer> poll_;
};
