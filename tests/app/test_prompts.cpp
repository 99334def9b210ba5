// The boxes of the prompts as a user meets them: one at a time whatever
// asks for them, and a path in a box read and copied whole.
#include "app_test_util.h"
#include "tests/support/default_locale.h"
#include "tests/support/test_support.h"
#include "ui/prompts.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QErrorMessage>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using velox_test::waitFor;

namespace {

constexpr int kHangMs = 120000; // only catches a hang

QMessageBox *standingBox(const QString &text)
{
    for (QMessageBox *box : app_test::standingBoxes())
        if (box->property(Prompts::GIVEN_TEXT).toString() == text)
            return box;
    return nullptr;
}

// Answers the box with this text.
void answer(const QString &text, QMessageBox::StandardButton button = QMessageBox::Ok)
{
    if (QMessageBox *box = standingBox(text))
        box->button(button)->click();
}

// Steps run in order from whichever event loop turns (a modal box's, or
// one a caller waits in): each acts once its condition holds. Meanwhile
// the most boxes that stood at once are noted. Gives up after kHangMs,
// closing every box from then on, so that a box that never comes fails
// the test instead of hanging it.
class Script
{
public:
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
    };
    explicit Script(std::vector<Step> steps) : m_steps(std::move(steps))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start();
    }
    bool done() const { return m_next == m_steps.size(); }
    int mostAtOnce() const { return m_most; }

private:
    void tick()
    {
        m_most = std::max(m_most, int(app_test::standingBoxes().size()));
        // Given up: every box that comes is closed, so the callers return.
        if (++m_ticks > kHangMs / 5) {
            for (QMessageBox *box : app_test::standingBoxes())
                box->done(0);
            return;
        }
        if (!done() && m_steps[m_next].ready()) {
            m_steps[m_next].act();
            ++m_next;
        }
    }

    std::vector<Step> m_steps;
    size_t m_next = 0;
    int m_ticks = 0;
    int m_most = 0;
    QTimer m_timer;
};

std::function<bool()> standsAlone(const QString &text)
{
    return [text] { return app_test::standingBoxTexts() == QStringList({text}); };
}

} // namespace

namespace {

// The box of a QErrorMessage with this text, if one stands.
QErrorMessage *standingErrorMessage(const QString &text)
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QErrorMessage *>(w))
            if (box->isVisible() && box->property(Prompts::GIVEN_TEXT).toString() == text)
                return box;
    return nullptr;
}

} // namespace

// Every box that only tells returns to its caller at once, whatever stands:
// it waits its turn and stands once the boxes before it are answered, one at
// a time, in order, each with its title and icon. Before, an OK box asked for
// while another stood held its caller (a record's logging, a download) in an
// event loop until the user had answered every box before it.
TEST(OneBoxAtATime, ABoxThatTellsWaitsItsTurnWithoutHoldingItsCaller)
{
    ASSERT_TRUE(app_test::standingBoxes().isEmpty());
    Prompts &prompts = Prompts::current();
    Script guard({}); // a box that held its caller would be answered after the hang bound
    prompts.notice(nullptr, Prompts::Icon::Information, "Download data", "download finished");
    ASSERT_TRUE(waitFor(standsAlone("download finished"), std::chrono::milliseconds(kHangMs)));
    prompts.critical(nullptr, "Error", "Cannot create file to save data!");
    prompts.warning(nullptr, "Identify", "No spectrum in the band.");
    prompts.information(nullptr, "Logging", "Logging has resumed.");
    prompts.critical(nullptr, "Error", "Cannot create file to save data!"); // waiting already: not again
    prompts.errorMessage("Map file cannot be read.");
    // All asked for while the first stood, none shown over it.
    EXPECT_EQ(app_test::standingBoxTexts(), QStringList({"download finished"}));

    const struct {
        const char *title;
        QMessageBox::Icon icon;
        const char *text;
    } order[] = {
        {"Download data", QMessageBox::Information, "download finished"},
        {"Error", QMessageBox::Critical, "Cannot create file to save data!"},
        {"Identify", QMessageBox::Warning, "No spectrum in the band."},
        {"Logging", QMessageBox::Information, "Logging has resumed."},
    };
    for (const auto &o : order) {
        SCOPED_TRACE(o.text);
        ASSERT_TRUE(waitFor(standsAlone(o.text), std::chrono::milliseconds(kHangMs)))
            << app_test::standingBoxTexts().join(",").toStdString();
        QMessageBox *box = standingBox(o.text);
        EXPECT_EQ(box->windowTitle(), o.title);
        EXPECT_EQ(box->icon(), o.icon);
        EXPECT_FALSE(box->isModal());
        answer(o.text);
    }
    // The error message comes last, alone.
    ASSERT_TRUE(waitFor([] { return standingErrorMessage("Map file cannot be read.") != nullptr; },
                        std::chrono::milliseconds(kHangMs)));
    EXPECT_TRUE(app_test::standingBoxes().isEmpty());
    static_cast<QDialog *>(standingErrorMessage("Map file cannot be read."))->done(0);
    EXPECT_TRUE(waitFor([] { return !standingErrorMessage("Map file cannot be read."); },
                        std::chrono::milliseconds(kHangMs)));
    EXPECT_EQ(guard.mostAtOnce(), 1);
}

// A question holds its caller alone: asked while a box stands, it waits for
// that box (not for the boxes waiting behind it), and gives the user's answer.
TEST(OneBoxAtATime, AQuestionWaitsForTheBoxStandingAndGivesTheAnswer)
{
    Prompts &prompts = Prompts::current();
    prompts.notice(nullptr, Prompts::Icon::Warning, "Logging", "first");
    prompts.critical(nullptr, "Error", "behind it");
    ASSERT_TRUE(waitFor(standsAlone("first"), std::chrono::milliseconds(kHangMs)));
    bool yes = false;
    Script answers({{standsAlone("first"), [] { answer("first"); }},
                    {standsAlone("second"), [] { answer("second", QMessageBox::Yes); }},
                    {standsAlone("behind it"), [] { answer("behind it"); }}});
    yes = prompts.question(nullptr, "Clear cache", "second", Prompts::DefaultButton::No);
    EXPECT_TRUE(yes);
    EXPECT_TRUE(waitFor([&] { return answers.done(); }, std::chrono::milliseconds(kHangMs)));
    EXPECT_EQ(answers.mostAtOnce(), 1);
    EXPECT_TRUE(waitFor([] { return app_test::standingBoxes().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
}

// A box asked for from a dialog that then closes (its work done, or
// cancelled) is not lost with it: standing, it moves to the window below;
// waiting, it comes there in its turn. Only a box whose every window has
// gone is dropped.
TEST(OneBoxAtATime, ABoxOfADialogThatClosesStandsOnTheWindowBelow)
{
    Prompts &prompts = Prompts::current();
    Script guard({});
    QWidget window;
    window.show();
    const QString text = "Cannot get device serial number! No data saved!";
    for (const bool standing : {true, false}) {
        SCOPED_TRACE(standing ? "standing" : "waiting");
        auto dialog = std::make_unique<QDialog>(&window);
        dialog->show();
        if (!standing) {
            prompts.notice(&window, Prompts::Icon::Information, "Download data", "before it");
            ASSERT_TRUE(waitFor(standsAlone("before it"), std::chrono::milliseconds(kHangMs)));
        }
        prompts.critical(dialog.get(), "Error", text);
        if (standing) {
            ASSERT_TRUE(waitFor(standsAlone(text), std::chrono::milliseconds(kHangMs)));
            EXPECT_EQ(standingBox(text)->parentWidget(), dialog.get());
        }
        dialog.reset(); // closed and deleted, as a dialog on the stack at its end
        if (!standing)
            answer("before it");
        ASSERT_TRUE(waitFor(standsAlone(text), std::chrono::milliseconds(kHangMs)));
        EXPECT_EQ(standingBox(text)->parentWidget(), &window);
        answer(text);
        ASSERT_TRUE(waitFor([] { return app_test::standingBoxes().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
    }
    EXPECT_EQ(guard.mostAtOnce(), 1);
}

// A notice that stands behind a modal window of the program (a dialog run
// with exec(), as the settings are) cannot be answered before that window
// closes, which waits for a box asked for from inside it: the notice steps
// aside for the box and comes back once the box is answered.
TEST(OneBoxAtATime, ANoticeBehindAModalWindowStepsAsideForItsBox)
{
    Prompts &prompts = Prompts::current();
    prompts.notice(nullptr, Prompts::Icon::Information, "First response cache", "records stored");
    ASSERT_TRUE(waitFor(standsAlone("records stored"), std::chrono::milliseconds(kHangMs)));
    {
        QDialog settings;
        bool yes = true;
        Script script({{[&] { return settings.isVisible(); },
                        [&] {
                            yes = prompts.question(&settings, "Clear cache", "delete?", Prompts::DefaultButton::No);
                            settings.done(0);
                        }}});
        Script answers({{standsAlone("delete?"), [] { answer("delete?", QMessageBox::No); }}});
        settings.exec();
        EXPECT_TRUE(script.done());
        EXPECT_TRUE(answers.done());
        EXPECT_FALSE(yes);
        EXPECT_EQ(std::max(script.mostAtOnce(), answers.mostAtOnce()), 1);
    }
    EXPECT_TRUE(waitFor(standsAlone("records stored"), std::chrono::milliseconds(kHangMs)));
    answer("records stored");
    EXPECT_TRUE(waitFor([] { return app_test::standingBoxes().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
}

// A box asked for while a modal window of the program is open (a file
// loaded from the settings dialog, the logging under it) stands on that
// window, where it can be answered, whatever parent it was asked for with;
// one that stood before the window opened over it moves onto it, in its turn.
TEST(OneBoxAtATime, ABoxAskedForUnderAModalWindowStandsOnIt)
{
    Prompts &prompts = Prompts::current();
    QWidget window;
    window.show();
    QDialog settings(&window);
    // One stands on the window before the dialog opens over it.
    const QString before = "Records kept at the last exit were stored.";
    prompts.notice(&window, Prompts::Icon::Information, "First response cache", before);
    ASSERT_TRUE(waitFor(standsAlone(before), std::chrono::milliseconds(kHangMs)));
    const QString first = "Folder does not include correct data!", second = "Cannot write data to file!";
    std::vector<const QWidget *> parents;
    auto answerOnTheDialog = [&](const QString &text) {
        QMessageBox *box = standingBox(text);
        parents.push_back(box->parentWidget());
        answer(text);
    };
    Script script({{[&] { return settings.isVisible(); },
                    [&] {
                        prompts.critical(nullptr, "Error", first);
                        prompts.critical(&window, "Error", second);
                    }},
                   {standsAlone(before), [&] { answerOnTheDialog(before); }},
                   {standsAlone(first), [&] { answerOnTheDialog(first); }},
                   {standsAlone(second),
                    [&] {
                        answerOnTheDialog(second);
                        settings.done(0);
                    }}});
    settings.exec();
    EXPECT_TRUE(script.done());
    EXPECT_EQ(parents, std::vector<const QWidget *>({&settings, &settings, &settings}));
    EXPECT_EQ(script.mostAtOnce(), 1);
}

namespace {

// The lines a rich text is laid out in, at a width, in a font, with the
// width each takes.
struct Line {
    QString text;
    qreal width;
};
std::vector<Line> laidOut(const QString &html, const QFont &font, int width)
{
    QTextDocument doc;
    doc.setDefaultFont(font);
    doc.setHtml(html);
    doc.setTextWidth(width);
    doc.size(); // lays it out
    std::vector<Line> lines;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next())
        for (int i = 0; i < b.layout()->lineCount(); ++i) {
            const QTextLine line = b.layout()->lineAt(i);
            lines.push_back({b.text().mid(line.textStart(), line.textLength()).replace(QChar::Nbsp, ' '),
                             line.naturalTextWidth()});
        }
    return lines;
}

// What a user who selects the whole text of the box's label and copies it
// gets.
QString copiedFrom(QLabel *label)
{
    QTextDocument doc;
    doc.setHtml(label->text());
    label->setSelection(0, doc.characterCount() - 1);
    QKeyEvent copy(QEvent::KeyPress, Qt::Key_C, Qt::ControlModifier);
    QApplication::sendEvent(label, &copy);
    return QApplication::clipboard()->text();
}

} // namespace

// A path longer than a box is wide, and one with a space in a folder's
// name, as a box shows them: no line wider than the box's label; the path
// begins a line of its own and its lines hold it alone, in order, broken
// after a slash or a hyphen (never at the space of "unit H0000001"), with
// nothing after it (the full stop of its sentence is not shown); copied from
// the label, it comes whole. Before, such a path stood on one line that
// could not break and ran past the box's right edge, cut.
TEST(BoxPaths, ALongPathAndAPathWithSpacesAreReadAndCopiedWhole)
{
    // 183 characters, as long as the longest a user met.
    const QString longest =
        "/home/velox/measurements/2026/campaign-north-206/velox export folder/unit H0000001/downloadAll_2/"
        "group 0004 survey of the north field/spectra/detector_0/firstResponse.sqlite.damaged-2";
    ASSERT_EQ(longest.size(), 183);
    const QString spaced = "/media/usb stick/unit H0000001/meas_log.csv";
    const struct {
        const char *what;
        QString text;
        QString path;
    } cases[] = {
        {"longest", "Cannot create file to save data!\n" + longest + "\nNo space left on device", longest},
        {"in a sentence",
         QString("Download finished: 12 of 12 entries written to %1. The unit keeps them.").arg(spaced), spaced},
        // Its full stop is not shown after it, so that it is not copied with it.
        {"ending the text", QString("Download finished: 12 of 12 entries written to %1.").arg(spaced), spaced},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Prompts::current().criticalNotice(nullptr, "Error", c.text);
        ASSERT_TRUE(waitFor(standsAlone(c.text), std::chrono::milliseconds(kHangMs)));
        QMessageBox *box = standingBox(c.text);
        auto *label = box->findChild<QLabel *>("qt_msgbox_label");
        ASSERT_NE(label, nullptr);
        EXPECT_TRUE(label->textInteractionFlags() & Qt::TextSelectableByMouse);
        EXPECT_LE(label->geometry().right(), box->contentsRect().right());

        const int width = label->contentsRect().width();
        const std::vector<Line> lines = laidOut(label->text(), label->font(), width);
        QStringList shown;
        for (const Line &l : lines) {
            EXPECT_LE(l.width, width) << l.text.toStdString();
            shown << l.text;
        }
        // The lines that hold the path hold it alone, broken after slashes.
        int first = 0;
        while (first < int(lines.size()) && !c.path.startsWith(lines[first].text.trimmed()))
            ++first;
        QString joined;
        for (int i = first; i < int(lines.size()) && joined.size() < c.path.size(); ++i) {
            if (!joined.isEmpty()) {
                EXPECT_TRUE(joined.endsWith('/') || joined.endsWith('-')) << "broken after " << joined.toStdString();
            }
            joined += lines[i].text.trimmed();
        }
        EXPECT_EQ(joined, c.path) << shown.join(" | ").toStdString();

        EXPECT_TRUE(copiedFrom(label).contains(c.path)) << copiedFrom(label).toStdString();
        box->button(QMessageBox::Ok)->click();
        ASSERT_TRUE(waitFor([] { return app_test::standingBoxes().isEmpty(); }, std::chrono::milliseconds(kHangMs)));
    }
}

// The count box as typed under German and C: what the field shows once
// typed is what the box gives, and a point is never read as a group
// separator. Before, the stock box under German showed "1.5" and gave 15.
TEST(CountBox, ShowsWhatItGivesUnderEveryLocale)
{
    const struct {
        const char *locale;
        const char *typed;
        int given;
    } cases[] = {
        {"de_DE", "1.5", 15},
        {"de_DE", "1500", 1500},
        {"C", "1,500", 1500},
        {"C", "42", 42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.typed);
        velox_test::DefaultLocale locale{QLocale(c.locale)};
        QString shown;
        QTimer::singleShot(0, [&] {
            auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
            ASSERT_NE(dialog, nullptr);
            auto *field = dialog->findChild<QSpinBox *>();
            ASSERT_NE(field, nullptr);
            field->selectAll();
            QTest::keyClicks(field, c.typed);
            shown = field->text();
            dialog->accept();
        });
        bool ok = false;
        const int given = Prompts::current().integer(nullptr, "Enter value", "Count value:", 7, 0, 50000, 1, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(given, c.given);
        EXPECT_EQ(shown, QString::number(given));
    }
}
