#include "ui/prompts.h"
#include "ui/number_fields.h"

#include <QApplication>
#include <QColorDialog>
#include <QCoreApplication>
#include <QCursor>
#include <QDialogButtonBox>
#include <QErrorMessage>
#include <QEventLoop>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <deque>
#include <QDebug>
#include <vector>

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

// The widest a message box's label may grow before the box cuts what it
// cannot break: the box is at most as wide as QMessageBox allows on this
// screen, less its icon and margins (with room to spare).
int widestLabel(const QMessageBox &box)
{
    const QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const int available = screen ? screen->availableGeometry().width() : 800;
    const int boxLimit = available <= 1024 ? available : std::min(available - 480, 1000);
    const QStyle *style = box.style();
    const int around = style->pixelMetric(QStyle::PM_MessageBoxIconSize) +
                       2 * style->pixelMetric(QStyle::PM_LayoutLeftMargin) +
                       2 * style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) + 40;
    return std::max(boxLimit - around, 100);
}

// A message box with its text as boxText shows it, selectable.
void setBoxText(QMessageBox &box, const QString &text)
{
    box.setTextFormat(Qt::RichText);
    const QLabel *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
    box.setText(Prompts::boxText(text, label ? label->font() : box.font(), widestLabel(box)));
    box.setProperty(Prompts::GIVEN_TEXT, text);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
}

// The boxes of these prompts, one at a time, in order. A box that only
// tells (a notice, and the OK boxes: errorMessage, critical, warning,
// information) never holds its caller: it waits its turn in the queue,
// standing without an event loop of its own once it comes. Only a question
// holds its caller, in an event loop of its own, until its turn comes and
// it is answered; questions waiting go before the notices waiting, the one
// asked last first, since only that caller can go on (the others wait
// below it on the stack). Nothing else waits for a question's caller: a
// record's logging, a download or the upload never asks one. At the quit
// nothing waiting is shown, the box standing goes, and a question is
// answered with its default button (No wherever Yes destroys data).
class Boxes : public QObject
{
public:
    enum class Kind { Message, ErrorMessage };

    void add(QWidget *parent, Kind kind, Prompts::Icon icon, const QString &title, const QString &text)
    {
        if (quitting()) {
            // What it told that matters is on disk already; the console keeps its words.
            qInfo().noquote() << "box not shown at the quit:" << title << "|" << text;
            return;
        }
        Notice notice{homesOf(parent), kind, icon, title, text};
        const auto same = [&](const Notice &n) { return n.kind == kind && n.title == title && n.text == text; };
        if ((m_box && m_box->isVisible() && same(m_shown)) ||
            std::any_of(m_waiting.begin(), m_waiting.end(), same))
            return;
        m_waiting.push_back(std::move(notice));
        showNext();
    }

    // A question with Yes and No: its turn come, the button pressed; its
    // default at the quit, or when the box went without an answer.
    QMessageBox::StandardButton ask(QWidget *parent, const QString &title, const QString &text,
                                    QMessageBox::StandardButton defaultButton)
    {
        if (quitting() || !waitTurn())
            return defaultButton;
        QMessageBox box(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
        setBoxText(box, text);
        box.setDefaultButton(defaultButton);
        const int pressed = exec(box);
        if (quitting() || (pressed != QMessageBox::Yes && pressed != QMessageBox::No))
            return defaultButton;
        return QMessageBox::StandardButton(pressed);
    }

    // The program ends with this window: nothing waiting is shown, the box
    // standing goes, questions waiting or open take their default.
    void quit(QWidget *window)
    {
        m_quitWindow = window;
        for (const Notice &n : m_waiting)
            qInfo().noquote() << "box not shown at the quit:" << n.title << "|" << n.text;
        m_waiting.clear();
        for (QEventLoop *loop : m_turns)
            loop->exit(kQuit);
        for (const QPointer<QDialog> &d : m_modal)
            if (d)
                d->done(0);
        if (m_box)
            m_box->done(0);
    }

    bool quitting() const { return !m_quitWindow.isNull(); }

    // A box stands, or one waits its turn.
    bool busy() const { return standing() || !m_waiting.empty() || !m_turns.empty(); }

    // Runs the event loop until no box stands or waits.
    void untilAnswered()
    {
        while (busy() && !quitting()) {
            QEventLoop loop;
            m_idle = &loop;
            loop.exec();
            m_idle = nullptr;
        }
    }

protected:
    // The window a box stands on hides (a dialog closed, or deleted): the
    // box moves to the window below it instead of going with it unread.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Hide && watched == m_home && m_box && m_box->isVisible() &&
            !m_home->isVisible()) {
            QWidget *below = m_home->parentWidget() ? m_home->parentWidget()->window() : nullptr;
            while (below && !below->isVisible())
                below = below->parentWidget() ? below->parentWidget()->window() : nullptr;
            moveBox(below);
        }
        return false;
    }

private:
    struct Notice {
        // The parent asked for, then each window below it: the box stands
        // on the first of them still there. Empty for a box without a parent.
        std::vector<QPointer<QWidget>> homes;
        Kind kind = Kind::Message;
        Prompts::Icon icon = Prompts::Icon::Critical;
        QString title;
        QString text;
    };

    // What a waiting question's event loop ends with when its turn came, and
    // at the quit.
    static constexpr int kTurn = 1;
    static constexpr int kQuit = 2;

    static std::vector<QPointer<QWidget>> homesOf(QWidget *parent)
    {
        std::vector<QPointer<QWidget>> homes;
        if (parent && parent != parent->window())
            homes.emplace_back(parent);
        for (QWidget *w = parent ? parent->window() : nullptr; w;
             w = w->parentWidget() ? w->parentWidget()->window() : nullptr)
            homes.emplace_back(w);
        return homes;
    }

    // The window a waiting notice stands on: the first of its homes still
    // there and shown (or only there); none for a notice that had none.
    // False when every window it had is gone: nobody is left to read it.
    static bool homeOf(const Notice &n, QWidget **home)
    {
        *home = nullptr;
        QWidget *hidden = nullptr;
        for (const QPointer<QWidget> &w : n.homes) {
            if (!w)
                continue;
            if (w->isVisible()) {
                *home = w;
                return true;
            }
            if (!hidden)
                hidden = w;
        }
        *home = hidden;
        return n.homes.empty() || hidden;
    }

    static QMessageBox::Icon boxIcon(Prompts::Icon icon)
    {
        switch (icon) {
        case Prompts::Icon::Information: return QMessageBox::Information;
        case Prompts::Icon::Warning: return QMessageBox::Warning;
        case Prompts::Icon::Critical: break;
        }
        return QMessageBox::Critical;
    }

    // The user can answer a box standing on this window now: no modal window
    // of the program stands above it.
    static bool answerable(const QWidget *box)
    {
        const QWidget *modal = QApplication::activeModalWidget();
        if (!modal)
            return true;
        for (const QWidget *w = box; w; w = w->parentWidget())
            if (w == modal)
                return true;
        return false;
    }

    // A box of these prompts is on the screen. A question answered is
    // hidden, also while its exec() has not returned yet.
    bool standing() const
    {
        return (m_box && m_box->isVisible()) ||
               std::any_of(m_modal.begin(), m_modal.end(),
                           [](const QPointer<QDialog> &d) { return d && d->isVisible(); });
    }

    // A box behind another modal window of the program (a dialog run with
    // exec(), a progress) cannot be answered before that window closes: it
    // steps aside for a question asked from inside that window, and comes
    // back first once the question is answered.
    void stepAside()
    {
        standOn(nullptr);
        m_box->hide();
        m_box->deleteLater();
        m_box = nullptr;
        m_waiting.push_front(m_shown);
    }

    // Waits until no other box stands and it is this question's turn;
    // false at the quit.
    bool waitTurn()
    {
        if (m_box && m_box->isVisible() && !answerable(m_box))
            stepAside();
        if (!standing() && m_turns.empty())
            return true;
        QEventLoop loop;
        m_turns.push_back(&loop);
        bool turn = true;
        do {
            turn = loop.exec() == kTurn;
        } while (turn && (standing() || m_turns.back() != &loop));
        m_turns.erase(std::find(m_turns.begin(), m_turns.end(), &loop));
        later();
        return turn && !quitting();
    }

    // Runs a question, its turn come; its result.
    int exec(QDialog &dialog)
    {
        m_modal.push_back(&dialog);
        // The next box once this one is answered, even while its caller is
        // still held below another event loop.
        QObject::connect(&dialog, &QDialog::finished, this, [this] { later(); });
        const int result = dialog.exec();
        m_modal.erase(std::remove(m_modal.begin(), m_modal.end(), QPointer<QDialog>(&dialog)), m_modal.end());
        later();
        return result;
    }

    // The next one from the event loop, once what stood is gone.
    void later()
    {
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(this, [this] { showNext(); }, Qt::QueuedConnection);
    }

    // The box standing goes to stand on another window (none: alone).
    void moveBox(QWidget *home)
    {
        standOn(home);
        m_box->setParent(home, m_box->windowFlags());
        m_box->show();
    }

    void standOn(QWidget *home)
    {
        if (m_home)
            m_home->removeEventFilter(this);
        m_home = home;
        if (home)
            home->installEventFilter(this);
    }

    void showNext()
    {
        // A box a modal window opened over cannot be answered: once another
        // waits behind it, it moves onto that window.
        if (m_box && m_box->isVisible() && !answerable(m_box) && !m_waiting.empty())
            moveBox(QApplication::activeModalWidget());
        if (standing())
            return;
        if (!m_turns.empty()) {
            m_turns.back()->exit(kTurn);
            return;
        }
        while (!m_waiting.empty()) {
            const Notice next = m_waiting.front();
            m_waiting.pop_front();
            QWidget *home = nullptr;
            if (!homeOf(next, &home))
                continue; // every window it had is gone
            // Under a modal window of the program (a dialog run with exec(), a
            // progress) it stands on that window, where the user can answer it.
            if (QWidget *modal = QApplication::activeModalWidget(); modal && !(home && answerable(home)))
                home = modal;
            QDialog *box = nullptr;
            if (next.kind == Kind::ErrorMessage) {
                box = new QErrorMessage(home);
                box->setProperty(Prompts::GIVEN_TEXT, next.text);
            } else {
                auto *message = new QMessageBox(boxIcon(next.icon), next.title, QString(), QMessageBox::Ok, home);
                setBoxText(*message, next.text);
                box = message;
            }
            box->setAttribute(Qt::WA_DeleteOnClose);
            // A box left open does not keep the program running once its
            // window has closed.
            box->setAttribute(Qt::WA_QuitOnClose, false);
            box->setWindowModality(Qt::NonModal);
            // The next one once this one is answered, or gone with its window.
            QObject::connect(box, &QDialog::finished, this, [this] { later(); });
            QObject::connect(box, &QObject::destroyed, this, [this] { later(); });
            m_box = box;
            m_shown = next;
            standOn(home ? home->window() : nullptr);
            if (auto *message = qobject_cast<QErrorMessage *>(box))
                message->showMessage(next.text);
            else
                box->show();
            return;
        }
        if (m_idle)
            m_idle->quit();
    }

    QPointer<QDialog> m_box;
    Notice m_shown;
    QPointer<QWidget> m_home; // the window m_box stands on
    std::deque<Notice> m_waiting;
    std::vector<QPointer<QDialog>> m_modal; // questions running exec(), innermost last
    std::vector<QEventLoop *> m_turns;      // questions waiting, innermost last
    QPointer<QWidget> m_quitWindow;         // the program ends with it
    QEventLoop *m_idle = nullptr;
};

Boxes &boxes()
{
    static Boxes all;
    return all;
}

} // namespace

ProgressPrompt::~ProgressPrompt() = default;

Prompts::~Prompts() = default;

void Prompts::errorMessage(const QString &text)
{
    boxes().add(nullptr, Boxes::Kind::ErrorMessage, Icon::Critical, QString(), text);
}

void Prompts::critical(QWidget *parent, const QString &title, const QString &text)
{
    boxes().add(parent, Boxes::Kind::Message, Icon::Critical, title, text);
}

void Prompts::warning(QWidget *parent, const QString &title, const QString &text)
{
    boxes().add(parent, Boxes::Kind::Message, Icon::Warning, title, text);
}

void Prompts::information(QWidget *parent, const QString &title, const QString &text)
{
    boxes().add(parent, Boxes::Kind::Message, Icon::Information, title, text);
}

void Prompts::notice(QWidget *parent, Icon icon, const QString &title, const QString &text)
{
    boxes().add(parent, Boxes::Kind::Message, icon, title, text);
}

bool Prompts::question(QWidget *parent, const QString &title, const QString &text,
                       DefaultButton defaultButton)
{
    return boxes().ask(parent, title, text,
                       defaultButton == DefaultButton::No ? QMessageBox::No : QMessageBox::Yes) == QMessageBox::Yes;
}

void Prompts::quit(QWidget *window)
{
    boxes().quit(window);
}

bool Prompts::boxesStandOrWait()
{
    return boxes().busy();
}

void Prompts::untilAnswered()
{
    boxes().untilAnswered();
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
    // The stock integer dialog reads a locale's group separator ("1.500"
    // under German is 1500); the shared field takes digits only.
    QDialog dialog(parent);
    dialog.setWindowTitle(title);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(new QLabel(label, &dialog));
    auto *field = new IntegerSpinBox(&dialog);
    field->setRange(min, max);
    field->setSingleStep(step);
    field->setValue(value);
    field->selectAll();
    layout->addWidget(field);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    const bool accepted = dialog.exec() == QDialog::Accepted;
    if (ok)
        *ok = accepted;
    if (!accepted)
        return value;
    field->interpretText();
    return field->value();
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

namespace {

// Where a path that starts at `from` (a slash that begins a word) ends in
// its line. Its folders may hold spaces: it goes on to the next slash as
// long as what comes before that slash reads as a name (no space at either
// end of it, no punctuation of a sentence in it), then to the end of the
// word after its last slash; the punctuation of the sentence it ends stays
// out.
int pathEnd(const QString &line, int from)
{
    static const QRegularExpression sentence(QStringLiteral("[.,;:)] |[(]"));
    int lastSlash = from;
    for (int next = line.indexOf('/', lastSlash + 1); next > 0; next = line.indexOf('/', lastSlash + 1)) {
        const QString name = line.mid(lastSlash + 1, next - lastSlash - 1);
        if (name.isEmpty() || name.front().isSpace() || name.back().isSpace() || name.contains(sentence))
            break;
        lastSlash = next;
    }
    int end = lastSlash + 1;
    while (end < line.size() && !line[end].isSpace())
        ++end;
    while (end > lastSlash + 1 && QStringLiteral(".,;:)").contains(line[end - 1]))
        --end;
    return end;
}

} // namespace

QString Prompts::boxText(const QString &text, const QFont &font, int width)
{
    const QFontMetricsF metrics(font);
    if (Qt::mightBeRichText(text))
        return text;
    // A file name with a hyphen, where a box would break it ("<id>-<n>.spc"),
    // less the punctuation of the sentence it ends.
    static const QRegularExpression hyphenName(
        QStringLiteral("(?:^|(?<=[\\s(]))[^\\s(/]*-\\S*\\.[A-Za-z]\\w{0,4}(?=[\\s.,;:)]|$)"));
    QString html;
    // A piece that stands whole is never broken where it fits the width.
    // One wider goes on over the next lines, broken after a slash (or a
    // hyphen) as Qt finds, never cut off; its spaces (a folder "unit
    // H0000001") do not break it, and copied they are spaces again.
    auto block = [&](const QString &part, bool whole) {
        const QString trimmed = part.trimmed();
        if (trimmed.isEmpty() && !whole)
            return;
        const bool fits = whole && metrics.horizontalAdvance(trimmed) <= width;
        QString escaped = trimmed.toHtmlEscaped();
        if (whole && !fits)
            escaped.replace(' ', QStringLiteral("&nbsp;"));
        html += QStringLiteral("<p style=\"margin:0;%1\">%2</p>")
                    .arg(fits ? QStringLiteral(" white-space:pre;") : QString(),
                         trimmed.isEmpty() ? QStringLiteral("&nbsp;") : escaped);
    };
    for (const QString &line : text.split('\n')) {
        if (!line.trimmed().contains(' ')) {
            block(line, true);
            continue;
        }
        // The pieces of the line that stand whole: paths and such names.
        QVector<QPair<int, int>> wholes;
        for (int i = 0; i < line.size(); ++i) {
            if (line[i] != '/' || (i > 0 && !line[i - 1].isSpace() && line[i - 1] != '('))
                continue;
            const int end = pathEnd(line, i);
            wholes.append({i, end});
            i = end;
        }
        for (QRegularExpressionMatchIterator it = hyphenName.globalMatch(line); it.hasNext();) {
            const QRegularExpressionMatch m = it.next();
            if (std::none_of(wholes.begin(), wholes.end(), [&](const QPair<int, int> &w) {
                    return m.capturedStart() < w.second && w.first < m.capturedEnd();
                }))
                wholes.append({m.capturedStart(), m.capturedEnd()});
        }
        std::sort(wholes.begin(), wholes.end());
        int from = 0;
        for (const QPair<int, int> &w : qAsConst(wholes)) {
            block(line.mid(from, w.first - from), false);
            // The full stop of the sentence a path ends is not shown after it:
            // the path stands on its line with nothing after it, so that it
            // is copied without it (the line break ends the sentence).
            int end = w.second;
            if (line[w.first] == '/' && end < line.size() && line[end] == '.' &&
                (end + 1 == line.size() || line[end + 1].isSpace()))
                ++end;
            const bool stopDropped = end > w.second;
            // Other punctuation alone after it, at the end of the line, stays with it.
            const QString after = line.mid(end);
            const bool endsLine = after.trimmed().isEmpty() ||
                                  std::all_of(after.begin(), after.end(), [](QChar c) {
                                      return c.isSpace() || QStringLiteral(".,;:)").contains(c);
                                  });
            block(line.mid(w.first, (endsLine && !stopDropped ? line.size() : w.second) - w.first), true);
            from = endsLine ? line.size() : end;
        }
        block(line.mid(from), false);
    }
    return html;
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
