#pragma once
// The general parameter editor: a modal dialog holding one parameter tree,
// with OK and Cancel and, on request, Save and Load buttons that write the
// shown values to a parameter file and read them back. It remembers, per
// caption, position, size, scroll position and open sections, and the
// folder of the last parameter file.
#include "params/params_tree.h"

#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>

class Ui_ParamsDialog;

class ParamsDialog : public QDialog
{
    Q_OBJECT

public:
    // Which file dialogs offer an extension (bit set).
    enum ExportType { ExportSave = 1, ExportLoad = 2, ExportBoth = 3 };
    // Button flags of the constructor.
    enum Flags { SaveButton = 1, LoadButton = 2, NoCancel = 4 };
    using ExclusiveGroup = ParamsTree::ExclusiveGroup;
    static constexpr ExclusiveGroup NoGroup = ParamsTree::NoGroup;
    using Factory = std::shared_ptr<ParamsSerializer> (*)(const QString &fileName);

    struct Exporter {
        Factory factory = nullptr;
        QString description;
        ExportType type = ExportBoth;
    };

    static const QString DONT_SAVE;
    // Most tree-node records read back from the settings: a tree writes one
    // per section, far fewer; a hand-edited count must not stall the dialog.
    static constexpr int kMaxStoredNodes = 1000;

    // The default file name is the caption when empty.
    ParamsDialog(const QString &caption, const QString &defaultFileName, int flags,
                 QWidget *parent = nullptr);
    ~ParamsDialog() override;

    ParamsDialog *addSection(const QString &label, bool expanded);
    ParamsDialog *addSection(const QString &label, const QString &key, bool expanded);
    ParamsDialog *addParam(const QString &label, unsigned int index, const QStringList &items);
    ParamsDialog *addParam(const QString &label, const QString &key, unsigned int index,
                           const QStringList &items);
    ParamsDialog *addParam(const QString &label, const QString &text, const QString &inputMask);
    ParamsDialog *addParam(const QString &label, const QString &text, const char *inputMask);
    ParamsDialog *addParam(const QString &label, const QString &key, const QString &text,
                           const QString &inputMask);
    ParamsDialog *addParam(const QString &label, const QString &text, const QValidator &validator);
    ParamsDialog *addParam(const QString &label, const QString &key, const QString &text,
                           const QValidator &validator);
    ParamsDialog *addParam(const QString &label, bool ticked, ExclusiveGroup group);
    ParamsDialog *addParam(const QString &label, const QString &key, bool ticked,
                           ExclusiveGroup group);
    ParamsDialog *addParam(const QString &label, const QVariant &value, const QVariant &min,
                           const QVariant &max, int decimals);
    ParamsDialog *addParam(const QString &label, const QString &key, const QVariant &value,
                           const QVariant &min, const QVariant &max, int decimals);
    ParamsDialog *up();
    ParamsDialog *asSection(bool expanded);
    ParamsDialog *readOnly();

    // The row's value, or the default (unsigned short and unsigned char as int).
    QVariant value(const QString &label, const QString &section, long long defaultValue) const;
    QVariant value(const QString &label, const QString &section, int defaultValue) const;
    QVariant value(const QString &label, const QString &section, unsigned int defaultValue) const;
    QVariant value(const QString &label, const QString &section, unsigned short defaultValue) const;
    QVariant value(const QString &label, const QString &section, unsigned char defaultValue) const;
    QVariant value(const QString &label, const QString &section, float defaultValue) const;
    QVariant value(const QString &label, const QString &section, QString defaultValue) const;
    QVariant value(const QString &label, const QString &section, bool defaultValue) const;

    // The window title only; the settings group stays the constructor's caption.
    void setCaption(QString caption);
    ParamsTree *tree() const;
    void addNewExport(Factory factory, const QString &description, const QString &extension,
                      ExportType type);

    // The file-dialog filter of the registry entries of this type.
    QString filter(ExportType type) const;

public slots:
    void changeValue(const QString &what, const QVariant &value);

signals:
    void valueChanged(const QString &what, const QVariant &value);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void saveValues();
    void loadValues();

private:
    QString settingsGroup() const;
    QString proposedPath() const;
    std::shared_ptr<ParamsSerializer> storeFor(const QString &path, bool read) const;

    QHash<QString, Exporter> *m_registry;
    Ui_ParamsDialog *ui;
    QString m_defaultFileName;
};
