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
#include <functional>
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

// The boxes of these prompts, one at a time: a notice stands without
// blocking, a modal box runs its own event loop. While one stands, the
// others wait: a modal box's caller in an event loop of its own (it must
// block), a notice in order behind it. Modal boxes go first, the one asked
// for last first, since only that caller can go on (the others wait below
// it on the stack).
class Boxes
{
public:
    void add(QWidget *parent, Prompts::Icon icon, const QString &title, const QString &text)
    {
        const auto same = [&](const Notice &n) { return n.title == title && n.text == text; };
        if ((m_box && m_box->isVisible() && same(m_shown)) ||
            std::any_of(m_waiting.begin(), m_waiting.end(), same))
            return;
        m_waiting.push_back(Notice{parent, parent != nullptr, icon, title, text});
        showNext();
    }

    // Waits until no other box stands and it is this caller's turn; false
    // when the application quit meanwhile. The box is made after it, so
    // that nothing it names (its parent) goes while it waits.
    bool waitTurn()
    {
        noticeStepsAside();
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
        return turn;
    }

    // Runs a modal dialog, its turn come; its result.
    int exec(QDialog &dialog, const std::function<void()> &show = {})
    {
        m_modal.push_back(&dialog);
        // The next box once this one is answered, even while its caller is
        // still held below another event loop.
        QObject::connect(&dialog, &QDialog::finished, [this] { later(); });
        if (show)
            show();
        const int result = dialog.exec();
        m_modal.erase(std::remove(m_modal.begin(), m_modal.end(), QPointer<QDialog>(&dialog)), m_modal.end());
        later();
        return result;
    }

private:
    struct Notice {
        QPointer<QWidget> parent;
        bool hadParent = false;
        Prompts::Icon icon = Prompts::Icon::Critical;
        QString title;
        QString text;
    };

    // What a waiting modal box's event loop ends with when its turn came.
    static constexpr int kTurn = 1;

    static QMessageBox::Icon boxIcon(Prompts::Icon icon)
    {
        switch (icon) {
        case Prompts::Icon::Information: return QMessageBox::Information;
        case Prompts::Icon::Warning: return QMessageBox::Warning;
        case Prompts::Icon::Critical: break;
        }
        return QMessageBox::Critical;
    }

    // A box of these prompts is on the screen. A modal one answered is
    // hidden, also while its exec() has not returned yet.
    bool standing() const
    {
        return (m_box && m_box->isVisible()) ||
               std::any_of(m_modal.begin(), m_modal.end(),
                           [](const QPointer<QDialog> &d) { return d && d->isVisible(); });
    }

    // A notice behind another program window that is modal (a dialog of
    // the window's, a progress) cannot be answered before that window
    // closes, which waits for the box asked for from inside it: the notice
    // steps aside, and comes back first once the box is answered.
    void noticeStepsAside()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!m_box || !m_box->isVisible() || !modal || modal == m_box ||
            std::any_of(m_modal.begin(), m_modal.end(), [modal](const QPointer<QDialog> &d) { return d == modal; }))
            return;
        m_box->hide();
        m_box->deleteLater();
        m_box = nullptr;
        m_waiting.push_front(m_shown);
    }

    // The next one from the event loop, once what stood is gone.
    void later()
    {
        if (QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { showNext(); }, Qt::QueuedConnection);
    }

    void showNext()
    {
        if (standing())
            return;
        if (!m_turns.empty()) {
            m_turns.back()->exit(kTurn);
            return;
        }
        while (!m_waiting.empty()) {
            Notice next = m_waiting.front();
            m_waiting.pop_front();
            if (next.hadParent && !next.parent)
                continue; // its window is gone
            auto *box = new QMessageBox(boxIcon(next.icon), next.title, QString(), QMessageBox::Ok, next.parent);
            setBoxText(*box, next.text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // A box left open does not keep the program running once its
            // window has closed.
            box->setAttribute(Qt::WA_QuitOnClose, false);
            box->setWindowModality(Qt::NonModal);
            // The next one once this one is answered, or gone with its window.
            QObject::connect(box, &QDialog::finished, [this] { later(); });
            QObject::connect(box, &QObject::destroyed, [this] { later(); });
            m_box = box;
            m_shown = next;
            box->show();
            return;
        }
    }

    QPointer<QMessageBox> m_box;
    Notice m_shown;
    std::deque<Notice> m_waiting;
    std::vector<QPointer<QDialog>> m_modal; // running exec(), innermost last
    std::vector<QEventLoop *> m_turns;      // modal boxes waiting, innermost last
};

Boxes &boxes()
{
    static Boxes all;
    return all;
}

// A modal box with one button (OK) or Yes and No; the button pressed.
QMessageBox::StandardButton execBox(QMessageBox::Icon icon, QWidget *parent, const QString &title,
                                    const QString &text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton)
{
    if (!boxes().waitTurn())
        return QMessageBox::NoButton;
    QMessageBox box(icon, title, QString(), buttons, parent);
    setBoxText(box, text);
    if (defaultButton != QMessageBox::NoButton)
        box.setDefaultButton(defaultButton);
    return QMessageBox::StandardButton(boxes().exec(box));
}

} // namespace

ProgressPrompt::~ProgressPrompt() = default;

Prompts::~Prompts() = default;

void Prompts::errorMessage(const QString &text)
{
    if (!boxes().waitTurn())
        return;
    QErrorMessage box;
    boxes().exec(box, [&] { box.showMessage(text); });
}

void Prompts::critical(QWidget *parent, const QString &title, const QString &text)
{
    execBox(QMessageBox::Critical, parent, title, text, QMessageBox::Ok);
}

void Prompts::warning(QWidget *parent, const QString &title, const QString &text)
{
    execBox(QMessageBox::Warning, parent, title, text, QMessageBox::Ok);
}

void Prompts::information(QWidget *parent, const QString &title, const QString &text)
{
    execBox(QMessageBox::Information, parent, title, text, QMessageBox::Ok);
}

void Prompts::notice(QWidget *parent, Icon icon, const QString &title, const QString &text)
{
    boxes().add(parent, icon, title, text);
}

bool Prompts::question(QWidget *parent, const QString &title, const QString &text,
                       DefaultButton defaultButton)
{
    return execBox(QMessageBox::Question, parent, title, text, QMessageBox::Yes | QMessageBox::No,
                   defaultButton == DefaultButton::No ? QMessageBox::No : QMessageBox::Yes) == QMessageBox::Yes;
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
            // Punctuation alone after it, at the end of the line, stays with it.
            const QString after = line.mid(w.second);
            const bool endsLine = after.trimmed().isEmpty() ||
                                  std::all_of(after.begin(), after.end(), [](QChar c) {
                                      return c.isSpace() || QStringLiteral(".,;:)").contains(c);
                                  });
            block(line.mid(w.first, (endsLine ? line.size() : w.second) - w.first), true);
            from = endsLine ? line.size() : w.second;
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
