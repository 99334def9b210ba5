#pragma once
// Every modal message box goes through here, so that a test can record what
// the user would see instead of blocking in exec(). The application uses the
// default handler, which shows a real QMessageBox.
#include <QMessageBox>
#include <QString>
#include <functional>

namespace UserPrompt {

struct Message {
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QString title;
    QString text;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
};

// Receives the prompt and returns the button the user chose.
using Handler = std::function<QMessageBox::StandardButton(QWidget *parent, const Message &message)>;

// Installs a handler (an empty one restores the real message box) and
// returns the previous one.
Handler setHandler(Handler handler);

QMessageBox::StandardButton show(QWidget *parent, const Message &message);
QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text);
QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text);
QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text);
QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No);

} // namespace UserPrompt
