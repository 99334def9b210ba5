#pragma once
// Helpers of the app widget tests: screenshots, recorded prompts, mouse input.
#include "ui/prompts.h"

#include <QList>
#include <QPoint>
#include <QStringList>
#include <functional>

class MainWindow;
class QMessageBox;
class QWidget;

namespace app_test {

// Saves widget->grab() as <VELOX_SCREENSHOTS>/<name>.png for a human to look
// at; returns the file path.
QString saveScreenshot(QWidget *widget, const QString &name);

// Records error messages instead of showing a modal box; installed for the
// lifetime of the object.
class RecordedPrompts : public Prompts
{
public:
    RecordedPrompts();
    ~RecordedPrompts() override;
    void errorMessage(const QString &text) override;
    // Recorded as "title|text".
    void critical(QWidget *parent, const QString &title, const QString &text) override;
    void warning(QWidget *parent, const QString &title, const QString &text) override;
    void information(QWidget *parent, const QString &title, const QString &text) override;
    // Recorded as "title|text" in notices, the icon in noticeIcons. With
    // realNotices, these and every other box that only tells (errors,
    // criticals, warnings, informations) are also shown as the application
    // shows them: a box that stands without blocking.
    void notice(QWidget *parent, Icon icon, const QString &title, const QString &text) override;
    // Recorded as "title|text" with the default button in questionDefaults;
    // answered with questionAnswer.
    bool question(QWidget *parent, const QString &title, const QString &text,
                  DefaultButton defaultButton) override;
    // Answers the folder dialog with directoryAnswer (recording the caption).
    QString existingDirectory(QWidget *parent, const QString &caption, const QString &dir,
                              QFileDialog::Options options) override;
    // Records "label|maximum" of each progress and every value set; the
    // progress reads as cancelled once a value reaches cancelAtValue.
    std::unique_ptr<ProgressPrompt> progress(QWidget *parent, const QString &label,
                                             const QString &cancelText, int maximum) override;
    QStringList progresses;
    QList<int> progressValues;
    int cancelAtValue = -1;
    QStringList errors;
    QStringList criticals;
    QStringList notices;
    QList<Icon> noticeIcons;
    bool realNotices = false;
    // Runs while a critical box is open, as the event loop of a real one
    // would run what arrives meanwhile.
    std::function<void()> whileCriticalOpen;
    QStringList warnings;
    QStringList informations;
    QStringList questions;
    QList<DefaultButton> questionDefaults;
    QStringList directoryCaptions;
    bool questionAnswer = true;
    QString directoryAnswer;
};

// The message boxes shown now, and their texts.
QList<QMessageBox *> standingBoxes();
QStringList standingBoxTexts();

// Expects the main window to show a closed link (modem label "Offline",
// Connect shown, the unit actions disabled) with this status text.
void expectLinkDown(MainWindow &window, const char *status);

// Runs act on the next modal dialog once it is shown (for code that runs a
// dialog with exec()). Call before the code that opens the dialog.
void onModal(std::function<void(QWidget *)> act);

void press(QWidget *w, QPoint pos, Qt::MouseButton button = Qt::LeftButton,
           Qt::KeyboardModifiers mods = Qt::NoModifier);
void move(QWidget *w, QPoint pos, Qt::MouseButtons buttons = Qt::LeftButton);
void release(QWidget *w, QPoint pos, Qt::MouseButton button = Qt::LeftButton);

} // namespace app_test
