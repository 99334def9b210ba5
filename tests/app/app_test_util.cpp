/*
 * Helpers for the main-window widget tests: a check of the disconnected state, a lookup of visible
 * message boxes, screenshots, a Prompts replacement that records every prompt, and synthetic mouse
 * events. RecordedPrompts installs itself through Prompts::install when built and installs nullptr
 * when destroyed. Each box that only tells appends "title|text" to its list, and forwards to the
 * base Prompts only when realNotices is set. question and existingDirectory never show anything
 * and return the preset answers. Progress objects write into their owner's lists, so the
 * RecordedPrompts must outlive them.
 */
#include "app_test_util.h"

#include "app/main_window.h"
#include "tests/support/modal_hook.h"
#include "ui_main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QDir>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPixmap>
#include <QWidget>

namespace app_test {

void expectLinkDown(MainWindow &window, const char *status)
{
    Ui_MainWindow *ui = window.form();
    // Each EXPECT reports on its own, so a single call lists every mismatch of the window at once.
    EXPECT_EQ(ui->lblStatus->text().toStdString(), status);
    EXPECT_EQ(ui->lblStatus->styleSheet().toStdString(), "color:red");
    EXPECT_EQ(ui->lblModem->text().toStdString(), "Offline");
    // isVisibleTo(&window) judges visibility relative to the window, so the check holds even when
    // the window itself is not shown.
    EXPECT_TRUE(ui->btnConnect->isVisibleTo(&window));
    EXPECT_TRUE(ui->btnConnect->isEnabled());
    EXPECT_FALSE(ui->btnDisconnect->isVisibleTo(&window));
    for (QPushButton *b : {ui->btnLogging, ui->btnAcqBg, ui->btnDownload, ui->btnParams, ui->btnAssay})
        EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
}

QList<QMessageBox *> standingBoxes()
{
    QList<QMessageBox *> boxes;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w))
            if (box->isVisible())
                boxes << box;
    return boxes;
}

QStringList standingBoxTexts()
{
    QStringList texts;
    for (QMessageBox *box : standingBoxes())
        texts << box->property(Prompts::GIVEN_TEXT).toString();
    return texts;
}

QString saveScreenshot(QWidget *widget, const QString &name)
{
    QString dir = qEnvironmentVariable("VELOX_SCREENSHOTS");
    if (dir.isEmpty())
        dir = QDir::current().filePath("screenshots");
    QDir().mkpath(dir);
    // Pending paint and layout events run first, so the grab shows the current state; a failed
    // save is not reported, and the path is returned anyway.
    QApplication::processEvents();
    const QString path = QDir(dir).filePath(name + ".png");
    widget->grab().save(path);
    return path;
}

RecordedPrompts::RecordedPrompts()
{
    Prompts::install(this);
}

RecordedPrompts::~RecordedPrompts()
{
    Prompts::install(nullptr);
}

void RecordedPrompts::errorMessage(const QString &text)
{
    errors << text;
    if (realNotices)
        Prompts::errorMessage(text);
}

void RecordedPrompts::critical(QWidget *parent, const QString &title, const QString &text)
{
    criticals << title + "|" + text;
    if (realNotices)
        Prompts::critical(parent, title, text);
    if (whileCriticalOpen) {
        // The callback is moved out and cleared before it runs, so a critical raised from inside
        // it does not run it again, and it may set a new callback for the next critical.
        const std::function<void()> run = std::move(whileCriticalOpen);
        whileCriticalOpen = nullptr;
        run();
    }
}

void RecordedPrompts::warning(QWidget *parent, const QString &title, const QString &text)
{
    warnings << title + "|" + text;
    if (realNotices)
        Prompts::warning(parent, title, text);
}

void RecordedPrompts::information(QWidget *parent, const QString &title, const QString &text)
{
    informations << title + "|" + text;
    if (realNotices)
        Prompts::information(parent, title, text);
}

void RecordedPrompts::notice(QWidget *parent, Icon icon, const QString &title, const QString &text)
{
    notices << title + "|" + text;
    noticeIcons << icon;
    if (realNotices)
        Prompts::notice(parent, icon, title, text);
}

bool RecordedPrompts::question(QWidget *, const QString &title, const QString &text,
                               DefaultButton defaultButton)
{
    // The parent is ignored and no box is shown even with realNotices; the answer is always
    // questionAnswer.
    questions << title + "|" + text;
    questionDefaults << defaultButton;
    return questionAnswer;
}

QString RecordedPrompts::existingDirectory(QWidget *, const QString &caption, const QString &,
                                           QFileDialog::Options)
{
    directoryCaptions << caption;
    return directoryAnswer;
}

namespace {

class RecordedProgress : public ProgressPrompt
{
public:
    explicit RecordedProgress(RecordedPrompts *owner) : m_owner(owner) {}
    void setValue(int value) override
    {
        m_owner->progressValues << value;
        // A negative cancelAtValue never cancels; with 3, the values 0, 2, 3 are all recorded and
        // the progress reads as cancelled from 3 on, and it stays cancelled.
        if (m_owner->cancelAtValue >= 0 && value >= m_owner->cancelAtValue)
            m_canceled = true;
    }
    void setLabelText(const QString &) override {}
    bool wasCanceled() const override { return m_canceled; }

private:
    // Not owned; the RecordedPrompts that made this progress must still exist whenever setValue
    // runs.
    RecordedPrompts *m_owner;
    bool m_canceled = false;
};

} // namespace

std::unique_ptr<ProgressPrompt> RecordedPrompts::progress(QWidget *, const QString &label,
                                                          const QString &, int maximum)
{
    // A label "Download" with maximum 10 is recorded as "Download|10".
    progresses << QString("%1|%2").arg(label).arg(maximum);
    return std::make_unique<RecordedProgress>(this);
}

void onModal(std::function<void(QWidget *)> act)
{
    velox_test::onModal(std::move(act));
}

static void send(QWidget *w, QEvent::Type type, QPoint pos, Qt::MouseButton button,
                 Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    QMouseEvent event(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, mods);
    // sendEvent delivers the event synchronously, so the widget's handlers have run before the
    // helper returns.
    QApplication::sendEvent(w, &event);
}

void press(QWidget *w, QPoint pos, Qt::MouseButton button, Qt::KeyboardModifiers mods)
{
    // The pressed button is also the only button held.
    send(w, QEvent::MouseButtonPress, pos, button, button, mods);
}

void move(QWidget *w, QPoint pos, Qt::MouseButtons buttons)
{
    // A move names no button of its own, only the buttons held during it.
    send(w, QEvent::MouseMove, pos, Qt::NoButton, buttons, Qt::NoModifier);
}

void release(QWidget *w, QPoint pos, Qt::MouseButton button)
{
    // After the release no button is held.
    send(w, QEvent::MouseButtonRelease, pos, button, Qt::NoButton, Qt::NoModifier);
}

} // namespace app_test
