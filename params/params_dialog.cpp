/*
 * Builds a modal editor around one ParamsTree and keeps its layout between runs. The add and mode
 * methods hand each row or cursor move to the tree and return the dialog, so a page is built as
 * one chain of calls. A registry maps file extensions to store factories. Save and Load pick a
 * store by the file's extension, and the tree copies its values into that store or out of it. Show
 * and hide events restore and record geometry, scroll position and open sections under a settings
 * group named after the caption.
 */
#include "params/params_dialog.h"

#include "ui/prompts.h"
#include "ui_params_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>

#include <algorithm>

const QString ParamsDialog::DONT_SAVE;

namespace {
// This key sits outside any caption group, so every parameter dialog shares the last folder used.
const char kLastDirKey[] = "LastSaveLoadDir";
} // namespace

ParamsDialog::ParamsDialog(const QString &caption, const QString &defaultFileName, int flags,
                           QWidget *parent)
    : QDialog(parent),
      m_registry(new QHash<QString, Exporter>),
      ui(new Ui_ParamsDialog),
      m_defaultFileName(defaultFileName.isEmpty() ? caption : defaultFileName)
{
    ui->setupUi(this);
    ui->group_box->setTitle(caption);
    // The plain-text store serves both file dialogs; a later addNewExport with "txt" replaces this
    // entry, since the hash keeps one entry per extension.
    m_registry->insert("txt", Exporter{&SimpleParamsSerializer::createSerializer,
                                       "Kestrova parameters", ExportBoth});
    if (flags & SaveButton) {
        QPushButton *b = ui->button_box->addButton("Save", QDialogButtonBox::ApplyRole);
        connect(b, &QPushButton::clicked, this, &ParamsDialog::saveValues);
    }
    if (flags & LoadButton) {
        QPushButton *b = ui->button_box->addButton("Load", QDialogButtonBox::ApplyRole);
        connect(b, &QPushButton::clicked, this, &ParamsDialog::loadValues);
    }
    // Deleting the button takes it out of the button box, so the dialog shows only OK and any Save
    // or Load buttons.
    if (flags & NoCancel)
        delete ui->button_box->button(QDialogButtonBox::Cancel);
    // Spin-box changes in the tree leave the dialog as its own valueChanged, carrying the editor's
    // object name and new value.
    connect(ui->tree, &ParamsTree::valueChanged, this, &ParamsDialog::valueChanged);
}

// The dialog owns the registry and the generated form, both created with new in the constructor.
ParamsDialog::~ParamsDialog()
{
    delete m_registry;
    delete ui;
}

ParamsTree *ParamsDialog::tree() const
{
    return ui->tree;
}

// The group box title is set once from the caption, and setCaption never touches it, so stored
// geometry stays tied to the constructor's caption.
QString ParamsDialog::settingsGroup() const
{
    return ui->group_box->title();
}

// Each builder forwards to the tree, which adds the row under its current section, and returns
// this so calls can be chained.
ParamsDialog *ParamsDialog::addSection(const QString &label, bool expanded)
{
    ui->tree->addSection(label, expanded);
    return this;
}

ParamsDialog *ParamsDialog::addSection(const QString &label, const QString &key, bool expanded)
{
    ui->tree->addSection(label, key, expanded);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, unsigned int index, const QStringList &items)
{
    ui->tree->addParam(label, index, items);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &key, unsigned int index,
                                     const QStringList &items)
{
    ui->tree->addParam(label, key, index, items);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &text, const QString &inputMask)
{
    ui->tree->addParam(label, text, inputMask);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &text, const char *inputMask)
{
    ui->tree->addParam(label, text, inputMask);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &key, const QString &text,
                                     const QString &inputMask)
{
    ui->tree->addParam(label, key, text, inputMask);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &text,
                                     const QValidator &validator)
{
    ui->tree->addParam(label, text, validator);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &key, const QString &text,
                                     const QValidator &validator)
{
    ui->tree->addParam(label, key, text, validator);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, bool ticked, ExclusiveGroup group)
{
    ui->tree->addParam(label, ticked, group);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &key, bool ticked,
                                     ExclusiveGroup group)
{
    ui->tree->addParam(label, key, ticked, group);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QVariant &value, const QVariant &min,
                                     const QVariant &max, int decimals)
{
    ui->tree->addParam(label, value, min, max, decimals);
    return this;
}

ParamsDialog *ParamsDialog::addParam(const QString &label, const QString &key, const QVariant &value,
                                     const QVariant &min, const QVariant &max, int decimals)
{
    ui->tree->addParam(label, key, value, min, max, decimals);
    return this;
}

// up, asSection and readOnly act on the tree's cursor: asSection enters the last added row, and up
// returns to its parent.
ParamsDialog *ParamsDialog::up()
{
    ui->tree->up();
    return this;
}

ParamsDialog *ParamsDialog::asSection(bool expanded)
{
    ui->tree->asSection(expanded);
    return this;
}

// A disabled editor is skipped when the tree saves values, so read-only rows never reach a
// parameter file.
ParamsDialog *ParamsDialog::readOnly()
{
    ui->tree->readOnly();
    return this;
}

// The tree gives back the default when no row carries this label (under an ancestor section with
// that title, if one is given) or when the row has no editor value.
QVariant ParamsDialog::value(const QString &label, const QString &section, long long defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

QVariant ParamsDialog::value(const QString &label, const QString &section, int defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

QVariant ParamsDialog::value(const QString &label, const QString &section, unsigned int defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

// Narrow unsigned types are passed as int.
QVariant ParamsDialog::value(const QString &label, const QString &section,
                             unsigned short defaultValue) const
{
    return ui->tree->value(label, section, QVariant(int(defaultValue)));
}

QVariant ParamsDialog::value(const QString &label, const QString &section,
                             unsigned char defaultValue) const
{
    return ui->tree->value(label, section, QVariant(int(defaultValue)));
}

QVariant ParamsDialog::value(const QString &label, const QString &section, float defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

QVariant ParamsDialog::value(const QString &label, const QString &section, QString defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

QVariant ParamsDialog::value(const QString &label, const QString &section, bool defaultValue) const
{
    return ui->tree->value(label, section, QVariant(defaultValue));
}

void ParamsDialog::setCaption(QString caption)
{
    setWindowTitle(caption);
}

// Type decides which of the save and load filters list the extension.
void ParamsDialog::addNewExport(Factory factory, const QString &description,
                                const QString &extension, ExportType type)
{
    m_registry->insert(extension, Exporter{factory, description, type});
}

void ParamsDialog::changeValue(const QString &what, const QVariant &value)
{
    ui->tree->changeValue(what, value);
}

// A type matches by bit test, so ExportBoth (3) entries show in both dialogs. The order follows
// hash iteration, not registration, and the text ends with ";;".
QString ParamsDialog::filter(ExportType type) const
{
    QString text;
    for (auto it = m_registry->cbegin(); it != m_registry->cend(); ++it)
        if (it->type & type)
            text += it->description + " (*." + it.key() + ");;";
    return text;
}

// With no folder remembered yet, the current directory is offered.
QString ParamsDialog::proposedPath() const
{
    const QString dir = QSettings().value(kLastDirKey, QDir::currentPath()).toString();
    return dir + "/" + m_defaultFileName;
}

// The extension is the text after the last '.'. For "/data/run" the whole path is used, finds no
// entry, and the plain-text store is chosen. A writing store gets an empty name, so it starts with
// no values and holds only what the tree puts in.
std::shared_ptr<ParamsSerializer> ParamsDialog::storeFor(const QString &path, bool read) const
{
    const QString extension = path.section('.', -1);
    const auto it = m_registry->constFind(extension);
    if (it != m_registry->cend() && it->factory)
        return it->factory(read ? path : QString());
    if (read)
        return std::make_shared<SimpleParamsSerializer>(path);
    return std::make_shared<SimpleParamsSerializer>();
}

// Everything before the last '/' is kept; Qt file dialogs return '/' separators on every platform.
static void rememberFolder(const QString &path)
{
    QSettings().setValue(kLastDirKey, path.left(path.lastIndexOf('/')));
}

void ParamsDialog::saveValues()
{
    const QString path = Prompts::current().saveFileName(
        this, "Choose a file to store the parameters", proposedPath(), filter(ExportSave));
    // An empty path means the user cancelled the file dialog.
    if (path.isEmpty())
        return;
    std::shared_ptr<ParamsSerializer> store = storeFor(path, false);
    // The folder is remembered before the write, so it is kept even when the save then fails.
    rememberFolder(path);
    // The tree first fills the store with each editable row's value, and saveAll then writes the
    // file in one go.
    ui->tree->saveValues(*store);
    if (!store->saveAll(path))
        Prompts::current().critical(this, "Error",
                                    QString("Cannot save the parameters to %1!").arg(path));
}

void ParamsDialog::loadValues()
{
    const QString path = Prompts::current().openFileName(
        this, "Choose a file to load the parameters", proposedPath(), filter(ExportLoad));
    if (path.isEmpty())
        return;
    rememberFolder(path);
    // An unreadable file would give an empty store and change nothing unseen.
    QFile probe(path);
    if (!probe.open(QIODevice::ReadOnly)) {
        Prompts::current().critical(this, "Error",
                                    QString("Cannot read the parameters from %1!").arg(path));
        return;
    }
    probe.close();
    std::shared_ptr<ParamsSerializer> store = storeFor(path, true);
    // The tree resets the report itself; found counts the rows whose key the file held.
    ParamsTree::LoadReport report;
    ui->tree->loadValues(*store, report);
    // The loaded values go to the unit on OK: what was not taken as it
    // stands is told now, while the user can still decide.
    if (report.found == 0) {
        Prompts::current().warning(
            this, "Error", QString("No parameter of this page could be read from %1!").arg(path));
    } else if (!report.notTaken.isEmpty() || !report.clamped.isEmpty()) {
        QStringList text{QString("Not every value of %1 was taken as it stands.").arg(path)};
        if (!report.notTaken.isEmpty())
            text << QString() << "Not a value of its row; the row keeps the value it showed:"
                 << report.notTaken;
        if (!report.clamped.isEmpty())
            text << QString() << "Beyond the limits of its row; set to the nearer limit:"
                 << report.clamped;
        text << QString() << "Check these rows before OK.";
        Prompts::current().warning(this, "Warning", text.join('\n'));
    }
}

void ParamsDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    ParamsTree *t = ui->tree;
    int columns = 0;
    for (int c = 0; c < t->columnCount(); ++c)
        columns += t->columnWidth(c);
    // The default size widens the window by however much the column widths exceed the viewport,
    // and raises it to show 20 rows. Columns of 300 and 200 in a 400-pixel viewport add 100 to the
    // width.
    const QSize fit(width() + qMax(0, columns - t->viewport()->width()),
                    height() + qMax(0, 20 * t->rowHeight() - t->viewport()->height()));

    QSettings settings;
    settings.beginGroup(settingsGroup());
    // A hand-edited size is bounded by the screen: no window larger than it.
    // A position on no screen (hand-edited, or left by a screen since
    // unplugged) would put the modal dialog out of reach: it comes back
    // onto this one.
    QSize size = settings.value("size", fit).toSize();
    QPoint at = settings.value("pos", pos()).toPoint();
    if (const QScreen *s = screen()) {
        const QRect room = s->availableGeometry();
        // The frame is the title bar and borders, so the client size is bounded to the available
        // area minus them.
        const QSize frame = frameGeometry().size() - this->size();
        size = size.boundedTo(room.size() - frame);
        const QRect placed(at, size + frame);
        // Only a window whose centre lies on no screen is moved. With room spanning x 0 to 1919
        // and a 600-pixel-wide window, x is bounded to 0 to 1320.
        if (!QGuiApplication::screenAt(placed.center()))
            at = QPoint(qBound(room.left(), at.x(), room.right() + 1 - placed.width()),
                        qBound(room.top(), at.y(), room.bottom() + 1 - placed.height()));
    }
    resize(size);
    move(at);
    QList<ParamsTree::nodes> nodes;
    // The stored count comes from the settings file, so it is capped before the loop runs.
    const int n = std::min(settings.beginReadArray("nodes"), kMaxStoredNodes);
    for (int i = 0; i < n; ++i) {
        settings.setArrayIndex(i);
        nodes << ParamsTree::nodes{settings.value("node name").toString(),
                                   settings.value("node expand").toInt()};
    }
    settings.endArray();
    // Sections are matched by label, and the first section with that label takes the state.
    t->readNodes(nodes);
    t->doItemsLayout(); // the scroll range, before the position is restored
    t->verticalScrollBar()->setValue(settings.value("scrollbar position", 0).toInt());
    settings.endGroup();
}

// The state is recorded while the dialog is still visible, before the base class hides it, so pos
// and size are the last ones shown.
void ParamsDialog::hideEvent(QHideEvent *event)
{
    QSettings settings;
    settings.beginGroup(settingsGroup());
    settings.setValue("pos", pos());
    settings.setValue("size", size());
    settings.setValue("scrollbar position", ui->tree->verticalScrollBar()->value());
    QList<ParamsTree::nodes> nodes;
    // Only items with children are listed, so one record is kept per section that holds rows.
    ui->tree->writeNodes(nodes);
    settings.beginWriteArray("nodes", nodes.size());
    for (int i = 0; i < nodes.size(); ++i) {
        settings.setArrayIndex(i);
        settings.setValue("node name", nodes[i].name);
        settings.setValue("node expand", nodes[i].expand);
    }
    settings.endArray();
    settings.endGroup();
    QDialog::hideEvent(event);
}

// Closing records only position and size; hiding, which follows the close, records the full state.
void ParamsDialog::closeEvent(QCloseEvent *event)
{
    QSettings settings;
    settings.beginGroup(settingsGroup());
    settings.setValue("pos", pos());
    settings.setValue("size", size());
    settings.endGroup();
    QDialog::closeEvent(event);
}
