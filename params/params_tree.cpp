#include "params/params_tree.h"

#include "base/utf8_bom.h"
#include "ui/number_fields.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QDoubleSpinBox>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSpinBox>
#include <QTextCodec>
#include <QTextStream>
#include <QValidator>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Keys whose file value is 100 times the stored value.
const char *const kScaledKeys[] = {
    "SlaveParams.defaults.ppCs137", "SlaveParams.defaults.fwhmCs137",
    "SlaveParams.actual.ppCs137",   "SlaveParams.actual.fwhmCs137",
};

// Keys stored as unsigned decimal integers and written as "0x" hexadecimal.
// The error mask is among them so that it survives a write and a read.
const char *const kHexKeys[] = {
    "SlaveParams.defaults.Oscillator", "SlaveParams.actual.Oscillator",
    "SlaveParams.defaults.Flags",      "SlaveParams.actual.Flags",
    "SlaveParams.defaults.chsumLUT",   "SlaveParams.actual.chsumLUT",
    "Params.dpdata0",                  "Params.dpdata1",
    "Params.supress_stab",             "Params.setup_iwrap",
    "Params.bt_hf_uuid",               "Params.bt_hf_type",
    "Params.bt_gps_uuid",              "Params.show_dose",
    "Params.dose_filter_len",          "Params.error_mask",
};

// Keys kept in the store but never written to the file: identity of the
// instrument, and rows that belong to no parameter (the empty key).
const char *const kNeverWritten[] = {
    "Params.serial_no",
    "Params.set_current_time",
    "Params.pws_revision",
    "Params.cpu_revision",
    "Params.model.NC-63",
    "Params.model.NC-65",
    "Params.model.HX-410",
    "Params.model.HX-411",
    "Params.model.HX-415",
    "Params.model.HX-510",
    "Params.model.HX-510.has_gm",
    "Params.model.HX-510.has_neut",
    "Params.model.HX-520",
    "Params.model.PV-51",
    "Params.model.PV-52",
    "Params.model.PV-63",
    "Params.model.PV-63.has_gm",
    "Params.model.PV-63.has_neut",
    "Params.model.PV-68",
    "Kestrova serial number",
    "Params.model.has_hama",
    "Params.sm40p",
    "Params.sm40sc",
    "Params.Serial number",
    "Params.disable_bluetooth",
    "Params.kestrova_logo",
    "Params.Kestrova logo",
    "Params.model",
    "",
    "Params.",
    "Params",
};

const char kPassphraseKey[] = "Params.manual_mode_passphrase";

template <size_t N>
bool listed(const char *const (&list)[N], const QString &key)
{
    return std::any_of(std::begin(list), std::end(list), [&key](const char *k) {
        return key.compare(QLatin1String(k), Qt::CaseInsensitive) == 0;
    });
}

// Either decimal separator is accepted; numbers are read with ".".
QString normalised(const QString &value)
{
    QString v = value.simplified();
    v.replace(QLatin1Char(','), QLatin1Char('.'));
    return v;
}

// At most six significant digits, exponent form only for very small or
// large magnitudes.
QString floatText(float value)
{
    return QString::number(double(value), 'g', 6);
}

// Parameter files are Windows-1252, the 8-bit encoding of the instruments'
// own software. Its five unassigned bytes stand for the control characters
// of the same value, so every byte reads and writes back unchanged.
const ushort kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromCp1252(const QByteArray &bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    for (int i = 0; i < bytes.size(); ++i) {
        const uchar b = uchar(bytes[i]);
        text[i] = QChar(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : ushort(b));
    }
    return text;
}

// False when a character has no Windows-1252 byte.
bool toCp1252(const QString &text, QByteArray *bytes)
{
    bytes->resize(text.size());
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text[i].unicode();
        int b = -1;
        if (u < 0x80 || (u >= 0xA0 && u <= 0xFF)) {
            b = u;
        } else {
            const ushort *hit = std::find(std::begin(kCp1252High), std::end(kCp1252High), u);
            if (hit != std::end(kCp1252High))
                b = 0x80 + int(hit - kCp1252High);
        }
        if (b < 0)
            return false;
        (*bytes)[i] = char(b);
    }
    return true;
}

// Files of earlier versions of this program are UTF-8: a file that is valid
// UTF-8 and holds a byte above 0x7f is read as UTF-8, any other as
// Windows-1252 (pure ASCII reads the same either way). One byte-order mark in
// front, as Windows editors save UTF-8, is dropped, and the rest is read by
// the same rule: the first key stays whole, and Windows-1252 bytes behind a
// mark all keep their characters.
QString decodeParamsFile(const QByteArray &file)
{
    const int mark = utf8BomSize(file.constData(), file.size());
    const QByteArray bytes = QByteArray::fromRawData(file.constData() + mark, file.size() - mark);
    const bool ascii = std::all_of(bytes.cbegin(), bytes.cend(),
                                   [](char c) { return uchar(c) < 0x80; });
    if (!ascii) {
        // A second mark is text: only the one dropped above is taken away.
        QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
        const QString text = QTextCodec::codecForName("UTF-8")->toUnicode(
            bytes.constData(), bytes.size(), &state);
        if (state.invalidChars == 0 && state.remainingChars == 0)
            return text;
    }
    return fromCp1252(bytes);
}

// Windows-1252 when those bytes read back as the same text; otherwise (a
// character Windows-1252 lacks, bytes that would read as UTF-8 or begin with
// a byte-order mark) UTF-8, which the reader recognises, rather than a file
// that reads back different.
QByteArray encodeParamsFile(const QString &text)
{
    QByteArray bytes;
    if (toCp1252(text, &bytes) && decodeParamsFile(bytes) == text)
        return bytes;
    qDebug() << "parameter file: written as UTF-8 to read back unchanged";
    bytes = text.toUtf8();
    // A text that begins with the mark's character keeps it behind a mark.
    if (text.startsWith(QChar(0xFEFF)))
        bytes.prepend(kUtf8Bom);
    return bytes;
}

// The value of one file line as the simple store keeps it.
QString storedValue(const QString &key, const QString &fileValue)
{
    // A value these rules cannot convert is kept as it stands rather than
    // taken as 0: no editor row takes it for a number then.
    if (listed(kScaledKeys, key)) {
        const QString v = normalised(fileValue);
        bool ok = false;
        const float x = v.toFloat(&ok);
        return ok ? floatText(x / 100.0f) : v;
    }
    if (listed(kHexKeys, key)) {
        const QString v = normalised(fileValue);
        if (!v.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            return v;
        bool ok = false;
        const qulonglong n = v.mid(2).toULongLong(&ok, 16);
        return ok ? QString::number(n) : v;
    }
    if (key.compare(QLatin1String(kPassphraseKey), Qt::CaseInsensitive) == 0) {
        // Kept verbatim but for the one blank after " = " (a NUL included,
        // where a trip through a C string would end it); never traced.
        return fileValue.startsWith(QLatin1Char(' ')) ? fileValue.mid(1) : fileValue;
    }
    return normalised(fileValue);
}

const QString kLabels[][2] = {
    {"Flags:             ", "SlaveParams.defaults.Flags"},
    {"Oscillator:        ", "SlaveParams.defaults.Oscillator"},
    {"LL Discriminator:  ", "SlaveParams.defaults.LLDiscr"},
    {"HV potentiometer:  ", "SlaveParams.defaults.PotHV"},
    {"OffsetADC0:        ", "SlaveParams.defaults.OffsetADC0"},
    {"GainADC0:          ", "SlaveParams.defaults.GainADC0"},
    {"Number of channels:", "SlaveParams.defaults.nch"},
    {"Peak Pos. 662 keV: ", "SlaveParams.defaults.ppCs137"},
    {"FWHM:              ", "SlaveParams.defaults.fwhmCs137"},
    {"Calib.OffsetADC0:  ", "SlaveParams.defaults.calOffsetADC0"},
    {"Calib. GainADC0:   ", "SlaveParams.defaults.calGainADC0"},
};

QStringList sortedKeys(const QHash<QString, QString> &values)
{
    QStringList keys = values.keys();
    std::sort(keys.begin(), keys.end()); // by UTF-16 code units
    return keys;
}

// Calls take(key part, value part) for every line of the file made of
// exactly two parts around one "="; an unreadable file, or one above
// kParamsFileMaxBytes, gives no call.
void forEachPair(const QString &fileName,
                 const std::function<void(const QString &, const QString &)> &take)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    // Read one byte past the limit rather than by the size the file claims.
    const QByteArray bytes = file.read(kParamsFileMaxBytes + 1);
    if (bytes.size() > kParamsFileMaxBytes)
        return;
    QString text = decodeParamsFile(bytes);
    QTextStream in(&text, QIODevice::ReadOnly);
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList parts = line.split(QLatin1Char('='), Qt::KeepEmptyParts);
        if (parts.size() == 2)
            take(parts[0], parts[1]);
    }
}

// Writes the lines through a temporary file, so a failed write leaves the
// old file as it was.
bool writeLines(const QString &fileName, const QStringList &lines)
{
    QSaveFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1Char('\n');
    const QByteArray bytes = encodeParamsFile(text);
    return file.write(bytes) == bytes.size() && file.commit();
}

} // namespace

// ---------------------------------------------------------------------------
// Stores

ParamsSerializer::~ParamsSerializer() = default;

QString ParamsSerializer::groupedKey(const QStringList &groups, const QString &key)
{
    QString k;
    for (const QString &g : groups)
        if (!g.isEmpty())
            k += g + QLatin1Char('.');
    return k + key;
}

void MemoryParamsSerializer::store(const QString &key, const QString &value)
{
    m_values.insert(key, value);
}

void MemoryParamsSerializer::store(const QStringList &groups, const QString &key,
                                   const QString &value)
{
    m_values.insert(groupedKey(groups, key), value);
}

QString MemoryParamsSerializer::load(const QString &key, const QString &defaultValue)
{
    return m_values.value(key, defaultValue);
}

QString MemoryParamsSerializer::load(const QStringList &groups, const QString &key,
                                     const QString &defaultValue)
{
    return m_values.value(groupedKey(groups, key), defaultValue);
}

SimpleParamsSerializer::SimpleParamsSerializer(const QString &fileName)
{
    forEachPair(fileName, [this](const QString &keyPart, const QString &valuePart) {
        QString key = keyPart.simplified();
        if (!key.contains(QLatin1String("Params"), Qt::CaseInsensitive))
            key.prepend(QLatin1String("Params."));
        m_values.insert(key, storedValue(key, valuePart));
    });
}

std::shared_ptr<ParamsSerializer> SimpleParamsSerializer::createSerializer(const QString &fileName)
{
    if (fileName.isEmpty())
        return std::make_shared<SimpleParamsSerializer>();
    return std::make_shared<SimpleParamsSerializer>(fileName);
}

QString SimpleParamsSerializer::load(const QString &key, const QString &defaultValue)
{
    auto it = m_values.constFind(key);
    if (it == m_values.cend() && !key.isEmpty() &&
        !key.contains(QLatin1String("Params"), Qt::CaseInsensitive))
        it = m_values.constFind(QLatin1String("Params.") + key);
    return it != m_values.cend() ? *it : defaultValue;
}

QString SimpleParamsSerializer::load(const QStringList &groups, const QString &key,
                                     const QString &defaultValue)
{
    return load(groupedKey(groups, key), defaultValue);
}

QByteArray SimpleParamsSerializer::fileBytes(const QString &text)
{
    return encodeParamsFile(text);
}

QString SimpleParamsSerializer::fileText(const QByteArray &bytes)
{
    return decodeParamsFile(bytes);
}

QString SimpleParamsSerializer::fileLine(const QString &key, const QString &value)
{
    if (listed(kScaledKeys, key))
        return key + QLatin1String(" = ") + floatText(value.toFloat() * 100.0f);
    if (listed(kHexKeys, key)) {
        bool ok = false;
        const qulonglong n = value.toULongLong(&ok, 10);
        return key + QLatin1String(" = 0x") + QString::number(ok ? n : 0, 16);
    }
    if (listed(kNeverWritten, key))
        return QString();
    return key + QLatin1String(" = ") + value;
}

bool SimpleParamsSerializer::saveAll(const QString &fileName)
{
    QStringList lines;
    for (const QString &key : sortedKeys(m_values)) {
        const QString line = fileLine(key, m_values.value(key));
        if (!line.isEmpty())
            lines << line;
    }
    return writeLines(fileName, lines);
}

SlaveParamsSerializer::SlaveParamsSerializer(const QString &fileName)
{
    forEachPair(fileName, [this](const QString &key, const QString &value) {
        m_values.insert(key.simplified(), value.simplified());
    });
}

std::shared_ptr<ParamsSerializer> SlaveParamsSerializer::createSerializer(const QString &fileName)
{
    if (fileName.isEmpty())
        return std::make_shared<SlaveParamsSerializer>();
    return std::make_shared<SlaveParamsSerializer>(fileName);
}

bool SlaveParamsSerializer::saveAll(const QString &fileName)
{
    QStringList lines;
    for (const QString &key : sortedKeys(m_values)) {
        for (const auto &label : kLabels)
            if (label[1] == key)
                lines << label[0] + QLatin1Char(' ') + m_values.value(key);
    }
    return writeLines(fileName, lines);
}

SettingsParamsSerializer::SettingsParamsSerializer(const QString &group)
{
    m_settings.beginGroup(group);
}

SettingsParamsSerializer::~SettingsParamsSerializer()
{
    m_settings.endGroup();
}

void SettingsParamsSerializer::store(const QString &key, const QString &value)
{
    m_settings.setValue(key, value);
}

void SettingsParamsSerializer::store(const QStringList &groups, const QString &key,
                                     const QString &value)
{
    for (const QString &g : groups)
        m_settings.beginGroup(g);
    m_settings.setValue(key, value);
    for (int i = 0; i < groups.size(); ++i)
        m_settings.endGroup();
}

QString SettingsParamsSerializer::load(const QString &key, const QString &defaultValue)
{
    return m_settings.value(key, defaultValue).toString();
}

QString SettingsParamsSerializer::load(const QStringList &groups, const QString &key,
                                       const QString &defaultValue)
{
    for (const QString &g : groups)
        m_settings.beginGroup(g);
    const QString v = m_settings.value(key, defaultValue).toString();
    for (int i = 0; i < groups.size(); ++i)
        m_settings.endGroup();
    return v;
}

bool SettingsParamsSerializer::saveAll(const QString &)
{
    return true;
}

// ---------------------------------------------------------------------------
// Tree

namespace {

QString keyOf(const QTreeWidgetItem *item)
{
    return item->data(0, Qt::UserRole).toString();
}

// The value an editor gives; invalid for other widgets.
QVariant editorValue(const QWidget *w)
{
    if (!w)
        return QVariant();
    if (auto *c = qobject_cast<const QComboBox *>(w))
        return c->currentIndex();
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return e->text();
    if (auto *s = qobject_cast<const QSpinBox *>(w))
        return s->value();
    if (auto *d = qobject_cast<const QDoubleSpinBox *>(w))
        return d->value();
    if (auto *b = qobject_cast<const QCheckBox *>(w))
        return b->isChecked();
    return QVariant();
}

QString valueText(const QVariant &v)
{
    switch (v.userType()) {
    case QMetaType::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        return QString::number(v.toDouble(), 'g', QLocale::FloatingPointShortest);
    default:
        return v.toString();
    }
}

// A decimal integer, blanks around it allowed: its value in *value,
// saturated at the range of long long.
bool integerText(const QString &text, qlonglong *value)
{
    static const QRegularExpression integer(QStringLiteral("^\\s*([+-]?)\\d+\\s*$"));
    const QRegularExpressionMatch m = integer.match(text);
    if (!m.hasMatch())
        return false;
    bool ok = false;
    *value = text.trimmed().toLongLong(&ok, 10);
    if (!ok)
        *value = m.captured(1) == QLatin1String("-") ? std::numeric_limits<qlonglong>::min()
                                                     : std::numeric_limits<qlonglong>::max();
    return true;
}

// A finite number with "." as decimal point (exponent form included).
bool realText(const QString &text, double *value)
{
    bool ok = false;
    *value = text.toDouble(&ok);
    return ok && std::isfinite(*value);
}

enum class Put { Taken, NotTaken, Clamped };

// Puts a stored text into an editor as its kind reads it. A text that is
// not a value of the editor leaves it unchanged, so a damaged file can never
// put a 0 in its place unseen; a number beyond a spin box's limits is
// brought to the nearer limit.
Put putValue(QWidget *w, const QString &text)
{
    qlonglong n = 0;
    double x = 0;
    if (auto *c = qobject_cast<QComboBox *>(w)) {
        if (!integerText(text, &n) || n < 0 || n >= c->count())
            return Put::NotTaken;
        c->setCurrentIndex(int(n));
    } else if (auto *e = qobject_cast<QLineEdit *>(w)) {
        e->setText(text);
    } else if (auto *s = qobject_cast<QSpinBox *>(w)) {
        if (!integerText(text, &n))
            return Put::NotTaken;
        s->setValue(int(qBound<qlonglong>(s->minimum(), n, s->maximum())));
        return n < s->minimum() || n > s->maximum() ? Put::Clamped : Put::Taken;
    } else if (auto *d = qobject_cast<QDoubleSpinBox *>(w)) {
        if (!realText(text, &x))
            return Put::NotTaken;
        d->setValue(x);
        // The box rounds to its decimals before it bounds.
        const double rounded = QString::number(x, 'f', d->decimals()).toDouble();
        return rounded < d->minimum() || rounded > d->maximum() ? Put::Clamped : Put::Taken;
    } else if (auto *b = qobject_cast<QCheckBox *>(w)) {
        if (text == QLatin1String("true") || text == QLatin1String("false"))
            b->setChecked(text == QLatin1String("true"));
        else if (realText(text, &x))
            b->setChecked(x != 0);
        else
            return Put::NotTaken;
    }
    return Put::Taken;
}

// A stored text as the load report shows it: one line, not too long.
QString shownText(const QString &text)
{
    const int kMax = 40;
    QString t = text.simplified();
    if (t.size() > kMax)
        t = t.left(kMax) + QStringLiteral("...");
    return t;
}

// Disabled by readOnly (not through a disabled parent).
bool editable(const QWidget *w)
{
    return !w->testAttribute(Qt::WA_ForceDisabled);
}

} // namespace

const QString ParamsTree::DONT_SAVE;

ParamsTree::ParamsTree(QWidget *parent) : QTreeWidget(parent)
{
    m_current = invisibleRootItem();
    addHeightRow();
}

ParamsTree::~ParamsTree()
{
    deleteGroups();
}

void ParamsTree::deleteGroups()
{
    for (auto &g : m_groups)
        delete g.second;
    m_groups.clear();
}

void ParamsTree::addHeightRow()
{
    // Every row takes its height from this first one, as tall as a line edit.
    auto *item = new QTreeWidgetItem;
    item->setData(0, Qt::UserRole, QString(""));
    invisibleRootItem()->addChild(item);
    setItemWidget(item, 0, new QLineEdit);
    item->setHidden(true);
    setUniformRowHeights(true);
}

QString ParamsTree::editorName(const QString &key) const
{
    QStringList parts;
    if (m_current == invisibleRootItem()) {
        parts << QString();
    } else {
        for (const QTreeWidgetItem *it = m_current; it; it = it->parent())
            parts.prepend(keyOf(it));
    }
    parts << key;
    return parts.join(QLatin1Char('.'));
}

ParamsTree *ParamsTree::addRow(const QString &label, const QString &key, QWidget *editor)
{
    auto *item = new QTreeWidgetItem;
    item->setText(0, label);
    item->setData(0, Qt::UserRole, key);
    if (editor)
        editor->setObjectName(editorName(key));
    m_current->addChild(item);
    if (editor)
        setItemWidget(item, 1, editor);
    return this;
}

ParamsTree *ParamsTree::addSection(const QString &label, const QString &key, bool expanded)
{
    addRow(label, key, nullptr);
    m_current = m_current->child(m_current->childCount() - 1);
    m_current->setExpanded(expanded);
    return this;
}

ParamsTree *ParamsTree::addSection(const QString &label, bool expanded)
{
    return addSection(label, label, expanded);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &key, unsigned int index,
                                 const QStringList &items)
{
    auto *box = new QComboBox;
    box->addItems(items);
    if (index < unsigned(items.size()))
        box->setCurrentIndex(int(index));
    return addRow(label, key, box);
}

ParamsTree *ParamsTree::addParam(const QString &label, unsigned int index, const QStringList &items)
{
    return addParam(label, label, index, items);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &key, const QString &text,
                                 const QString &inputMask)
{
    auto *edit = new QLineEdit;
    edit->setText(text);
    edit->setInputMask(inputMask);
    return addRow(label, key, edit);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &text, const QString &inputMask)
{
    return addParam(label, label, text, inputMask);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &text, const char *inputMask)
{
    return addParam(label, label, text, inputMask ? QString::fromUtf8(inputMask) : QString());
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &key, const QString &text,
                                 const QValidator &validator)
{
    auto *edit = new QLineEdit;
    edit->setText(text);
    edit->setValidator(&validator);
    return addRow(label, key, edit);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &text,
                                 const QValidator &validator)
{
    return addParam(label, label, text, validator);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &key, const QVariant &value,
                                 const QVariant &min, const QVariant &max, int decimals)
{
    const int type = value.userType();
    if (type == QMetaType::Double || type == QMetaType::Float) {
        auto *box = new DecimalSpinBox;
        connect(box, QOverload<double>::of(&QDoubleSpinBox::valueChanged), this,
                &ParamsTree::doubleSpinBoxValueChanged);
        box->setRange(min.toDouble(), max.toDouble());
        box->setDecimals(decimals);
        box->setValue(value.toDouble());
        return addRow(label, key, box);
    }
    auto *box = new IntegerSpinBox;
    connect(box, QOverload<int>::of(&QSpinBox::valueChanged), this,
            &ParamsTree::spinBoxValueChanged);
    box->setRange(min.toInt(), max.toInt());
    box->setValue(value.toInt());
    return addRow(label, key, box);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QVariant &value, const QVariant &min,
                                 const QVariant &max, int decimals)
{
    return addParam(label, label, value, min, max, decimals);
}

ParamsTree *ParamsTree::addParam(const QString &label, const QString &key, bool ticked,
                                 ExclusiveGroup group)
{
    auto *box = new QCheckBox;
    box->setTristate(false);
    if (group != NoGroup) {
        QButtonGroup *&g = m_groups[int(group)];
        if (!g)
            g = new QButtonGroup;
        g->addButton(box);
    }
    box->setChecked(ticked);
    return addRow(label, key, box);
}

ParamsTree *ParamsTree::addParam(const QString &label, bool ticked, ExclusiveGroup group)
{
    return addParam(label, label, ticked, group);
}

ParamsTree *ParamsTree::up()
{
    if (m_current != invisibleRootItem())
        m_current = m_current->parent() ? m_current->parent() : invisibleRootItem();
    return this;
}

ParamsTree *ParamsTree::asSection(bool expanded)
{
    const int n = m_current->childCount();
    if (n > 0) {
        m_current = m_current->child(n - 1);
        m_current->setExpanded(expanded);
    }
    return this;
}

ParamsTree *ParamsTree::readOnly()
{
    const int n = m_current->childCount();
    if (n > 0)
        if (QWidget *w = itemWidget(m_current->child(n - 1), 1))
            w->setEnabled(false);
    return this;
}

QList<QTreeWidgetItem *> ParamsTree::allItems() const
{
    QList<QTreeWidgetItem *> items;
    std::function<void(QTreeWidgetItem *)> add = [&](QTreeWidgetItem *item) {
        for (int i = 0; i < item->childCount(); ++i) {
            items << item->child(i);
            add(item->child(i));
        }
    };
    add(invisibleRootItem());
    return items;
}

QVariant ParamsTree::getValue(const QString &label, const QString &section) const
{
    for (QTreeWidgetItem *item : allItems()) {
        if (item->text(0) != label)
            continue;
        QWidget *editor = itemWidget(item, 1);
        if (section.isEmpty())
            return editorValue(editor);
        if (!editor)
            continue;
        for (const QTreeWidgetItem *a = item->parent(); a; a = a->parent())
            if (a->text(0) == section)
                return editorValue(editor);
    }
    return QVariant();
}

QVariant ParamsTree::value(const QString &label, const QString &section, QVariant defaultValue) const
{
    const QVariant v = getValue(label, section);
    return v.isValid() && !v.isNull() ? v : defaultValue;
}

void ParamsTree::walk(QTreeWidgetItem *item, QStringList &groups,
                      const std::function<void(QTreeWidgetItem *, const QStringList &)> &visit) const
{
    for (int i = 0; i < item->childCount(); ++i) {
        QTreeWidgetItem *child = item->child(i);
        visit(child, groups);
        groups << keyOf(child);
        walk(child, groups, visit);
        groups.removeLast();
    }
}

void ParamsTree::saveValues(ParamsSerializer &store)
{
    QStringList groups;
    walk(invisibleRootItem(), groups, [&](QTreeWidgetItem *item, const QStringList &g) {
        QWidget *w = itemWidget(item, 1);
        const QString key = keyOf(item);
        if (!w || !editable(w) || key.isNull())
            return;
        const QVariant v = editorValue(w);
        if (!v.isValid())
            return;
        if (g.isEmpty())
            store.store(key, valueText(v));
        else
            store.store(g, key, valueText(v));
    });
}

void ParamsTree::loadValues(ParamsSerializer &store)
{
    LoadReport report;
    loadValues(store, report);
}

void ParamsTree::loadValues(ParamsSerializer &store, LoadReport &report)
{
    report = LoadReport();
    QStringList groups;
    walk(invisibleRootItem(), groups, [&](QTreeWidgetItem *item, const QStringList &g) {
        QWidget *w = itemWidget(item, 1);
        if (!w)
            return;
        const QVariant v = editorValue(w);
        if (!v.isValid())
            return;
        const QString key = keyOf(item);
        const QString current = valueText(v);
        auto load = [&](const QString &defaultValue) {
            return g.isEmpty() ? store.load(key, defaultValue) : store.load(g, key, defaultValue);
        };
        const QString text = load(current);
        // A held value comes back whatever the default: asked again with
        // another, a key the store lacks gives that one back.
        if (text == current) {
            const QString other = current + QLatin1Char('\n');
            if (load(other) == other)
                return;
        }
        ++report.found;
        const Put put = putValue(w, text);
        if (put == Put::Taken)
            return;
        const QString row = item->text(0) + QLatin1String(" (") +
                            ParamsSerializer::groupedKey(g, key) + QLatin1String(") = ") +
                            shownText(text);
        if (put == Put::NotTaken)
            report.notTaken << row;
        else
            report.clamped << row + QLatin1String(" -> ") + valueText(editorValue(w));
    });
}

void ParamsTree::writeNodes(QList<nodes> &list) const
{
    list.clear();
    for (QTreeWidgetItem *item : allItems())
        if (item->childCount() > 0)
            list << nodes{item->text(0), item->isExpanded() ? 1 : 0};
}

void ParamsTree::readNodes(QList<nodes> &list)
{
    const QList<QTreeWidgetItem *> items = allItems();
    for (const nodes &n : list) {
        for (QTreeWidgetItem *item : items) {
            if (item->text(0) == n.name) {
                item->setExpanded(n.expand != 0);
                break;
            }
        }
    }
}

void ParamsTree::clear()
{
    QTreeWidget::clear();
    m_current = invisibleRootItem();
    deleteGroups();
    addHeightRow();
}

int ParamsTree::rowHeight() const
{
    if (topLevelItemCount() < 2)
        return 0;
    return QTreeView::rowHeight(indexFromItem(topLevelItem(1)));
}

void ParamsTree::changeValue(const QString &what, const QVariant &value)
{
    QWidget *w = findChild<QWidget *>(what);
    if (auto *s = qobject_cast<QSpinBox *>(w))
        s->setValue(value.toInt());
    else if (auto *d = qobject_cast<QDoubleSpinBox *>(w))
        d->setValue(value.toDouble());
}

void ParamsTree::showEvent(QShowEvent *event)
{
    QTreeWidget::showEvent(event);
    resizeColumnToContents(0);
    resizeColumnToContents(1);
}

void ParamsTree::keyPressEvent(QKeyEvent *event)
{
    // Enter finishes the cell (its editor has taken the value); it must not
    // reach the dialog, whose default button would write to the unit.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QTreeWidget::keyPressEvent(event);
}

void ParamsTree::spinBoxValueChanged(int value)
{
    emit valueChanged(sender() ? sender()->objectName() : QString(), value);
}

void ParamsTree::doubleSpinBoxValueChanged(double value)
{
    emit valueChanged(sender() ? sender()->objectName() : QString(), value);
}
