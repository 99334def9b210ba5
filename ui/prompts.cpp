#include "ui/prompts.h"

#include <QColorDialog>
#include <QErrorMessage>
#include <QInputDialog>
#include <QMessageBox>
#include <QProgressDialog>

namespace {

Prompts *installed = nullptr;

class DialogProgress : public ProgressPrompt
{
public:
    DialogProgress(QWidget *parent, const QString &label, const QString &cancelText, int maximum)
        : m_dialog(label, cancelText, 0, maximum, parent)
    {
        m_dialog.setWindowModality(Qt::ApplicationModal);
        m_dialog.setMinimumDuration(300);
        m_dialog.setAutoReset(false);
        m_dialog.setValue(0);
    }
    void setValue(int value) override { m_dialog.setValue(value); }
    void setLabelText(const QString &text) override { m_dialog.setLabelText(text); }
    bool wasCanceled() const override { return m_dialog.wasCanceled(); }

private:
    QProgressDialog m_dialog;
};

} // namespace

ProgressPrompt::~ProgressPrompt() = default;

Prompts::~Prompts() = default;

void Prompts::errorMessage(const QString &text)
{
    QErrorMessage box;
    box.showMessage(text);
    box.exec();
}

void Prompts::critical(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::critical(parent, title, text, QMessageBox::Ok);
}

void Prompts::warning(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::warning(parent, title, text, QMessageBox::Ok);
}

void Prompts::information(QWidget *parent, const QString &title, const QString &text)
{
    QMessageBox::information(parent, title, text, QMessageBox::Ok);
}

bool Prompts::question(QWidget *parent, const QString &title, const QString &text,
                       DefaultButton defaultButton)
{
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                 defaultButton == DefaultButton::No ? QMessageBox::No
                                                                    : QMessageBox::Yes) ==
           QMessageBox::Yes;
}

QString Prompts::existingDirectory(QWidget *parent, const QString &caption, const QString &dir,
                                   QFileDialog::Options options)
{
    return QFileDialog::getExistingDirectory(parent, caption, dir, options);
}

QString Prompts::openFileName(QWidget *parent, const QString &caption, const QString &dir,
                              const QString &filter)
{
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString Prompts::saveFileName(QWidget *parent, const QString &caption, const QString &dir,
                              const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

int Prompts::integer(QWidget *parent, const QString &title, const QString &label, int value,
                     int min, int max, int step, bool *ok)
{
    return QInputDialog::getInt(parent, title, label, value, min, max, step, ok);
}

QColor Prompts::color(const QColor &initial, QWidget *parent, const QString &title)
{
    return QColorDialog::getColor(initial, parent, title);
}

std::unique_ptr<ProgressPrompt> Prompts::progress(QWidget *parent, const QString &label,
                                                  const QString &cancelText, int maximum)
{
    return std::make_unique<DialogProgress>(parent, label, cancelText, maximum);
}

Prompts &Prompts::current()
{
    static Prompts plain;
    return installed ? *installed : plain;
}

void Prompts::install(Prompts *prompts)
{
    installed = prompts;
}
