#pragma once
// The modal window in which the user picks an attached USB instrument. The
// list is filled at construction and refreshed whenever the seeker reports a
// USB change; the last tab is remembered (settings "ConnectDialog/tab").

#include <QDialog>
#include <QString>

#include <memory>
#include <vector>

class MXXSeeker;
class QListWidget;
namespace Ui {
class ConnectDialog;
}

class ConnectDialog : public QDialog
{
    Q_OBJECT
public:
    ConnectDialog(std::shared_ptr<MXXSeeker> seeker, QWidget *parent = nullptr);
    ~ConnectDialog() override;

    // Runs the dialog modally; true when the user chose a device.
    bool execute();
    QString connectionString() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private slots:
    void updateUSBTab();
    void selectionChanged();
    void connectRequest();

private:
    QListWidget *currentList() const;
    void writeSettings() const;
    void stopDiscovery();

    bool m_accepted = false;
    std::unique_ptr<Ui::ConnectDialog> ui;
    std::shared_ptr<MXXSeeker> m_seeker;
    std::vector<std::vector<QString>> m_lists; // per tab, in row order
    QString m_connection;
};
