#pragma once
// Acting on a modal dialog that code under test runs with exec().
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace velox_test {

// Runs act on the next modal dialog once it is shown; call before the code
// that opens it. Polls from the event loop that exec() runs and gives up
// after a while, so a dialog that never opens fails the test instead of
// hanging it.
inline void onModal(std::function<void(QWidget *)> act)
{
    auto *timer = new QTimer;
    timer->setInterval(5);
    auto tries = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, [timer, tries, act] {
        QWidget *w = QApplication::activeModalWidget();
        const bool shown = w && w->isVisible();
        if (shown || ++*tries > 2000) {
            timer->stop();
            timer->deleteLater();
            if (shown)
                act(w);
        }
    });
    timer->start();
}

} // namespace velox_test
