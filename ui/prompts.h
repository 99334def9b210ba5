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

    // Who waits for a box. A box tells, it never holds: every box that only
    // tells (errorMessage, critical, warning, information, notice) returns
    // at once, with no event loop of its own that would hold its caller (or
    // whatever turned the event loop it was called from: a record's
    // logging, a download, the quit) until the user answers. Only a
    // question holds its caller, until its turn comes and it is answered;
    // so nothing that must go on (logging, a download, the upload, the
    // quit) asks one.
    //
    // One box stands at a time, whoever asks for it, in order: a box waits
    // until the one before it is answered, and a question asked meanwhile
    // goes before the boxes waiting. A text already standing or waiting is
    // not added again. Boxes are not modal, so the window behind them still
    // closes; one stands on its parent, and on the window below that once
    // its parent has closed (one whose every window has gone is dropped).
    // A box asked for while another modal window of the program is open (a
    // dialog run with exec(), a progress) stands on that window, where it
    // can be answered; one standing behind such a window moves onto it once
    // another box is asked for, and steps aside for a question asked from
    // inside it, coming back after it. At the
    // quit (quit() below) a box still waiting is not shown, the one
    // standing goes, and a question is answered with its default button.

    // Error message box without a parent (a QErrorMessage).
    virtual void errorMessage(const QString &text);
    // Critical message box with one OK button.
    virtual void critical(QWidget *parent, const QString &title, const QString &text);
    // Warning and information message boxes with one OK button.
    virtual void warning(QWidget *parent, const QString &title, const QString &text);
    virtual void information(QWidget *parent, const QString &title, const QString &text);
    // The icon of a notice: what it tells is done, worth a look, or failed.
    enum class Icon { Information, Warning, Critical };
    // A message box with one OK button and this icon.
    virtual void notice(QWidget *parent, Icon icon, const QString &title, const QString &text);
    void criticalNotice(QWidget *parent, const QString &title, const QString &text)
    {
        notice(parent, Icon::Critical, title, text);
    }
    // The button of a question that Enter presses, and its answer at the
    // quit: No for a question whose Yes destroys data.
    enum class DefaultButton { Yes, No };
    // Question box with Yes and No; true for Yes.
    virtual bool question(QWidget *parent, const QString &title, const QString &text,
                          DefaultButton defaultButton);

    // The program ends with this window (it closes): from now on while it
    // lives, no box is shown and questions take their default.
    static void quit(QWidget *window);
    // A box of these prompts stands or waits its turn: a question asked
    // now would wait.
    static bool boxesStandOrWait();
    // Runs the event loop until no box stands or waits (for a program that
    // ends before its window shows, with nothing else to do).
    static void untilAnswered();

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
    // own, so that it can be read and copied whole; the full stop of the
    // sentence a path ends is not shown after it. In `font`, one up to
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
