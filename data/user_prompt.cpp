/*
 * Keeps one process-wide prompt handler behind a mutex; show copies it under the lock and calls
 * it, or falls back to a real modal QMessageBox when it is empty, and the four helpers fill a
 * Message with their icon and buttons and pass it to show.
 */
#include "data/user_prompt.h"

#include <QMutex>
#include <QMutexLocker>

namespace UserPrompt {

namespace {
QMutex handlerLock;
Handler &currentHandler()
{
    // A function-local static is built on its first call, so it exists whenever a handler is set
    // or read.
    static Handler handler;
    return handler;
}
} // namespace

Handler setHandler(Handler handler)
{
    QMutexLocker lock(&handlerLock);
    Handler previous = std::move(currentHandler());
    currentHandler() = std::move(handler);
    return previous;
}

QMessageBox::StandardButton show(QWidget *parent, const Message &message)
{
    Handler handler;
    {
        QMutexLocker lock(&handlerLock);
        // Calling the copy after the lock is released lets a handler call setHandler or show
        // itself without deadlocking on the mutex.
        handler = currentHandler();
    }
    if (handler)
        return handler(parent, message);
    QMessageBox box(message.icon, message.title, message.text, message.buttons, parent);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton critical(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, {QMessageBox::Critical, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton warning(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, {QMessageBox::Warning, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton information(QWidget *parent, const QString &title, const QString &text)
{
    return show(parent, {QMessageBox::Information, title, text, QMessageBox::Ok});
}

QMessageBox::StandardButton question(QWidget *parent, const QString &title, const QString &text,
                                     QMessageBox::StandardButtons buttons)
{
    return show(parent, {QMessageBox::Question, title, text, buttons});
}

} // namespace UserPrompt
