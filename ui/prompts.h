#pragma once
// Modal prompts of the application go through this seam, so tests can record
// what the user would see instead of blocking in a modal loop.
#include <QColor>
#include <QFont>
#include <QFileDialog>
#include <QString>

#include <memory>

class QWidget;

// A progress dialog for work that runs on the GUI thread between turns of
// the event loop.
class ProgressPrompt
{
public:
    virtual ~ProgressPrompt();
    virtual void setValue(int value) = 0;
    virtual void setLabelText(const QString &text) = 0;
    virtual bool wasCanceled() const = 0;
};

class Prompts
{
public:
    virtual ~Prompts();

    // Modal error message box without a parent (a QErrorMessage).
    virtual void errorMessage(const QString &text);
    // Critical message box with one OK button.
    virtual void critical(QWidget *parent, const QString &title, const QString &text);
    // Warning and information message boxes with one OK button.
    virtual void warning(QWidget *parent, const QString &title, const QString &text);
    virtual void information(QWidget *parent, const QString &title, const QString &text);
    // The icon of a notice: what it tells is done, worth a look, or failed.
    enum class Icon { Information, Warning, Critical };
    // A message that stands beside the work under way: it returns at once,
    // with no event loop of its own that would hold its caller (or whatever
    // turned the event loop it was called from) until the user answers. Not
    // modal, so the window behind it still closes; deleted when closed, and
    // with its parent. One box stands at a time: a notice waits, in order,
    // until the notice before it is answered and while one of the modal
    // boxes above is open or waits; a text already standing or waiting is
    // not added again. A modal box (errorMessage, critical, warning,
    // information, question) asked for while another box stands blocks its
    // caller, the event loop turning, until that box is answered, and is
    // then shown; a notice that cannot be answered then (behind another
    // modal window of the program) steps aside until it is answered.
    virtual void notice(QWidget *parent, Icon icon, const QString &title, const QString &text);
    void criticalNotice(QWidget *parent, const QString &title, const QString &text)
    {
        notice(parent, Icon::Critical, title, text);
    }
    // The button of a question that Enter presses: No for a question whose
    // Yes destroys data.
    enum class DefaultButton { Yes, No };
    // Question box with Yes and No; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text,
                          DefaultButton defaultButton);

    // File dialogs; an empty result means cancelled.
    virtual QString existingDirectory(QWidget *parent, const QString &caption, const QString &dir,
                                      QFileDialog::Options options);
    virtual QString openFileName(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter);
    virtual QString saveFileName(QWidget *parent, const QString &caption, const QString &dir,
                                 const QString &filter);

    // Integer input; *ok tells whether the user accepted.
    virtual int integer(QWidget *parent, const QString &title, const QString &label, int value,
                        int min, int max, int step, bool *ok);
    // Colour chooser; an invalid colour means cancelled.
    virtual QColor color(const QColor &initial, QWidget *parent, const QString &title);

    // Application-modal progress from 0 to maximum with a cancel button;
    // shown once the work has taken a moment, closed when destroyed.
    virtual std::unique_ptr<ProgressPrompt> progress(QWidget *parent, const QString &label,
                                                     const QString &cancelText, int maximum);

    // The text of a message box as these prompts show it: a plain text (one
    // that is rich text already is shown as it is) with each absolute path,
    // and each line with no space (a file name), beginning a line of its
    // own, so that it can be read and copied whole. In `font`, one up to
    // `width` pixels wide is never broken; a wider one goes on over the
    // next lines, broken after a slash, never at a space in it.
    static QString boxText(const QString &text, const QFont &font, int width);
    // The property of a box these prompts show that holds its text as it
    // was given (plain).
    static constexpr const char *GIVEN_TEXT = "givenText";

    // The prompts in use; the plain Qt ones unless a test installed others.
    static Prompts &current();
    // Installs replacement prompts (not owned); nullptr restores the default.
    static void install(Prompts *prompts);
};
