#pragma once
// Parameter stores (values as texts under dotted keys) and the tree widget of
// the parameter editor that saves its rows into a store and loads them back.
//
// SimpleParamsSerializer reads and writes the instruments' key = value
// parameter file; SlaveParamsSerializer reads the same lines and writes a
// short calibration report; SettingsParamsSerializer keeps the values in the
// application settings under a group.
#include <QHash>
#include <QList>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTreeWidget>
#include <QVariant>

#include <functional>
#include <map>
#include <memory>

class QButtonGroup;
class QValidator;

class ParamsSerializer
{
public:
    virtual ~ParamsSerializer();
    virtual void store(const QString &key, const QString &value) = 0;
    // The key below the non-empty groups: "RF" and "Channel" -> RF.Channel.
    virtual void store(const QStringList &groups, const QString &key, const QString &value) = 0;
    virtual QString load(const QString &key, const QString &defaultValue) = 0;
    virtual QString load(const QStringList &groups, const QString &key,
                         const QString &defaultValue) = 0;
    // False when the file cannot be written.
    virtual bool saveAll(const QString &fileName) = 0;

    // The grouped key of the file stores: every non-empty group and ".", then key.
    static QString groupedKey(const QStringList &groups, const QString &key);
};

// Values held in memory; the file stores differ only in their files.
class MemoryParamsSerializer : public ParamsSerializer
{
public:
    void store(const QString &key, const QString &value) override;
    void store(const QStringList &groups, const QString &key, const QString &value) override;
    QString load(const QString &key, const QString &defaultValue) override;
    QString load(const QStringList &groups, const QString &key,
                 const QString &defaultValue) override;

protected:
    QHash<QString, QString> m_values;
};

// Parameter files above this size are not read (they give an empty store): a
// real one holds a few hundred short lines.
constexpr qint64 kParamsFileMaxBytes = 1024 * 1024;

// In-memory store of the parameter text file ("key = value" lines,
// Windows-1252, or UTF-8 when that is needed to read back unchanged).
class SimpleParamsSerializer : public MemoryParamsSerializer
{
public:
    SimpleParamsSerializer() = default;
    // Reads the file; an unreadable file gives an empty store.
    explicit SimpleParamsSerializer(const QString &fileName);
    // Empty file name: an empty store; otherwise a store read from the file.
    static std::shared_ptr<ParamsSerializer> createSerializer(const QString &fileName);

    // A key without "Params" in it is also looked for with the "Params."
    // prefix that reading gave it, so rows keyed so load what they saved.
    QString load(const QString &key, const QString &defaultValue) override;
    QString load(const QStringList &groups, const QString &key,
                 const QString &defaultValue) override;
    bool saveAll(const QString &fileName) override;

    // How one stored value is written to the file; empty when the key is
    // never written. Exposed for the file's tests.
    static QString fileLine(const QString &key, const QString &value);
    // The bytes the whole text of a file is written as, and the text file
    // bytes are read as; fileText(fileBytes(t)) == t. Exposed likewise.
    static QByteArray fileBytes(const QString &text);
    static QString fileText(const QByteArray &bytes);
};

// In-memory store that reads parameter lines as they stand and writes a
// labelled calibration report.
class SlaveParamsSerializer : public MemoryParamsSerializer
{
public:
    SlaveParamsSerializer() = default;
    explicit SlaveParamsSerializer(const QString &fileName);
    static std::shared_ptr<ParamsSerializer> createSerializer(const QString &fileName);

    bool saveAll(const QString &fileName) override;
};

// Store kept in the application settings below a group.
class SettingsParamsSerializer : public ParamsSerializer
{
public:
    explicit SettingsParamsSerializer(const QString &group);
    ~SettingsParamsSerializer() override;

    void store(const QString &key, const QString &value) override;
    void store(const QStringList &groups, const QString &key, const QString &value) override;
    QString load(const QString &key, const QString &defaultValue) override;
    QString load(const QStringList &groups, const QString &key,
                 const QString &defaultValue) override;
    // The values are already in the settings.
    bool saveAll(const QString &fileName) override;

private:
    QSettings m_settings;
};

// Two-column tree: a label and an editor per row, rows grouped under
// sections. Pages are built by chained calls at an insertion point.
class ParamsTree : public QTreeWidget
{
    Q_OBJECT

public:
    // Expansion record of one section.
    struct nodes {
        QString name;
        int expand = 0;
    };
    // Numbers exclusive groups of check boxes; -1: none.
    enum ExclusiveGroup : int { NoGroup = -1 };
    // Key of rows that are never saved.
    static const QString DONT_SAVE;

    explicit ParamsTree(QWidget *parent = nullptr);
    ~ParamsTree() override;

    ParamsTree *addSection(const QString &label, const QString &key, bool expanded);
    ParamsTree *addSection(const QString &label, bool expanded);
    // Combo box; index outside the items leaves the first item.
    ParamsTree *addParam(const QString &label, const QString &key, unsigned int index,
                         const QStringList &items);
    ParamsTree *addParam(const QString &label, unsigned int index, const QStringList &items);
    // Line edit with an input mask.
    ParamsTree *addParam(const QString &label, const QString &key, const QString &text,
                         const QString &inputMask);
    ParamsTree *addParam(const QString &label, const QString &text, const QString &inputMask);
    ParamsTree *addParam(const QString &label, const QString &text, const char *inputMask);
    // Line edit with a validator, which must outlive the tree.
    ParamsTree *addParam(const QString &label, const QString &key, const QString &text,
                         const QValidator &validator);
    ParamsTree *addParam(const QString &label, const QString &text, const QValidator &validator);
    // Decimal spin box when value holds a double or float, else integer spin box.
    ParamsTree *addParam(const QString &label, const QString &key, const QVariant &value,
                         const QVariant &min, const QVariant &max, int decimals);
    ParamsTree *addParam(const QString &label, const QVariant &value, const QVariant &min,
                         const QVariant &max, int decimals);
    // Check box, optionally in an exclusive group.
    ParamsTree *addParam(const QString &label, const QString &key, bool ticked,
                         ExclusiveGroup group);
    ParamsTree *addParam(const QString &label, bool ticked, ExclusiveGroup group);
    ParamsTree *up();
    ParamsTree *asSection(bool expanded);
    ParamsTree *readOnly();

    // The row by label (and, when section is not empty, an ancestor of that
    // label); invalid when none fits or the row has no editor.
    QVariant getValue(const QString &label, const QString &section) const;
    QVariant value(const QString &label, const QString &section, QVariant defaultValue) const;

    // What a load did with the rows whose key the store holds.
    struct LoadReport {
        int found = 0;        // rows whose key the store holds
        QStringList notTaken; // "label (key) = value": no value of that row; the row kept its own
        QStringList clamped;  // "label (key) = value -> shown": beyond the row's limits
    };

    void saveValues(ParamsSerializer &store);
    // A row takes the store's value only when it is one the row can show:
    // a decimal integer for combo and spin boxes, a finite number for
    // decimal spin boxes, "true", "false" or a finite number for check
    // boxes, any text for line edits. Other values leave the row as it was.
    void loadValues(ParamsSerializer &store);
    void loadValues(ParamsSerializer &store, LoadReport &report);

    void writeNodes(QList<nodes> &list) const;
    void readNodes(QList<nodes> &list);

    void clear();
    // Height of the first visible top-level row; 0 without one.
    int rowHeight() const;

public slots:
    void changeValue(const QString &what, const QVariant &value);

signals:
    void valueChanged(const QString &what, const QVariant &value);

protected:
    void showEvent(QShowEvent *event) override;
    // Also gets the keys a row's editor leaves unhandled.
    void keyPressEvent(QKeyEvent *event) override;

private slots:
    void spinBoxValueChanged(int value);
    void doubleSpinBoxValueChanged(double value);

private:
    void addHeightRow();
    ParamsTree *addRow(const QString &label, const QString &key, QWidget *editor);
    QString editorName(const QString &key) const;
    QList<QTreeWidgetItem *> allItems() const;
    void walk(QTreeWidgetItem *item, QStringList &groups,
              const std::function<void(QTreeWidgetItem *, const QStringList &)> &visit) const;
    void deleteGroups();

    QTreeWidgetItem *m_current = nullptr;
    std::map<int, QButtonGroup *> m_groups;
};
