/*
 * Runs a frameless modal picker of attached USB instruments. For each tab, m_lists keeps the
 * connection strings in the same order as that tab's list rows, so the chosen row's index picks
 * its string. The seeker's USB-change signal refills the list through a queued connection. Showing
 * the dialog starts the seeker's net timer; hiding or closing it stops every discovery. The
 * current tab index is written to settings on connect and on destruction.
 */
#include "mxx/connect_dialog.h"
#include "ui_connect_dialog.h"

#include "comm/comm.h"
#include "mxx/mxx_seeker.h"

#include <QKeyEvent>
#include <QListWidget>
#include <QSettings>

ConnectDialog::ConnectDialog(std::shared_ptr<MXXSeeker> seeker, QWidget *parent)
    : QDialog(parent, Qt::FramelessWindowHint), ui(new Ui::ConnectDialog), m_seeker(std::move(seeker))
{
    ui->setupUi(this);
    // Sized before updateUSBTab runs, because updateUSBTab stores strings only at an index inside
    // m_lists; without this the USB strings would never be kept.
    m_lists.resize(size_t(ui->tabWidget->count()));

    updateUSBTab();
    QSettings settings;
    settings.beginGroup("ConnectDialog");
    // An index outside the tabs leaves the current tab as it is.
    ui->tabWidget->setCurrentIndex(settings.value("tab", "USB").toInt());
    settings.endGroup();

    ui->listUSB->setStyleSheet("font: 15pt;");
    ui->connectButton->setStyleSheet("padding: 15px;");
    ui->closeButton->setStyleSheet("padding: 15px;");

    // Registration lets a BTDeviceList value travel through queued signal connections.
    qRegisterMetaType<BTDeviceList>("BTDeviceList");

    connect(ui->closeButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(ui->connectButton, &QPushButton::clicked, this, &ConnectDialog::connectRequest);
    connect(ui->tabWidget, &QTabWidget::currentChanged, this, &ConnectDialog::selectionChanged);
    connect(ui->listUSB, &QListWidget::itemSelectionChanged, this, &ConnectDialog::selectionChanged);
    // Emitted on the USB notification thread.
    connect(m_seeker.get(), &MXXSeeker::deviceUSBListChanged, this, &ConnectDialog::updateUSBTab,
            Qt::QueuedConnection);
}

ConnectDialog::~ConnectDialog()
{
    writeSettings();
}

bool ConnectDialog::execute()
{
    // Reset so that a run closed without a choice returns false even after an earlier run was
    // accepted.
    m_accepted = false;
    // Blocks until the dialog is hidden; the result comes from m_accepted, which connectRequest
    // sets before close(), not from exec's return value.
    exec();
    return m_accepted;
}

QString ConnectDialog::connectionString() const
{
    return m_connection;
}

QListWidget *ConnectDialog::currentList() const
{
    QWidget *tab = ui->tabWidget->currentWidget();
    // Null when no tab is current or the tab holds no list widget.
    return tab ? tab->findChild<QListWidget *>() : nullptr;
}

void ConnectDialog::writeSettings() const
{
    QSettings settings;
    settings.beginGroup("ConnectDialog");
    settings.setValue("tab", ui->tabWidget->currentIndex());
    settings.endGroup();
}

void ConnectDialog::updateUSBTab()
{
    std::vector<QString> devices;
    m_seeker->listUSBDevices(devices);
    ui->listUSB->clear();
    // The loop takes each device by reference, so a rewritten connection string replaces the entry
    // that is stored below.
    for (QString &device : devices) {
        const QByteArray text = device.toLatin1();
        char id[COMM_CONN_STRING_SIZE] = {};
        // A nonzero result means no id could be read, so the row shows the raw device string and
        // keeps it as the connection string.
        if (comm_get_devid_string(text.constData(), id) != 0) {
            ui->listUSB->addItem(device);
            continue;
        }
        ui->listUSB->addItem(QString::fromLatin1(id));
        // Converters whose serial starts with 4 run the instrument's own
        // line settings through the FTDI transport.
        if (id[0] == '4') {
            char conn[COMM_CONN_STRING_SIZE] = {};
            // Builds a connection string at 38400 with 8 and 1 and zeros for the rest; if building
            // fails, the raw device string is kept.
            if (comm_make_conn_string_ftdi_serial(conn, id, 38400, 8, 1, 0, 0) == 0)
                device = QString::fromLatin1(conn);
        }
    }
    // The USB tab is found by widget, so its strings land at its real index whatever the tab
    // order; indexOf gives -1 when the tab is missing.
    const int tab = ui->tabWidget->indexOf(ui->usbTab);
    if (tab >= 0 && size_t(tab) < m_lists.size())
        m_lists[size_t(tab)] = devices;
    // clear() left no current row, so this disables the connect button until a row is chosen
    // again.
    selectionChanged();
}

void ConnectDialog::selectionChanged()
{
    QListWidget *list = currentList();
    ui->connectButton->setEnabled(list && list->currentRow() >= 0);
}

void ConnectDialog::connectRequest()
{
    QListWidget *list = currentList();
    const int tab = ui->tabWidget->currentIndex();
    // Only a chosen row counts as a choice.
    if (!list || list->currentRow() < 0 || tab < 0 || size_t(tab) >= m_lists.size() ||
        size_t(list->currentRow()) >= m_lists[size_t(tab)].size())
        return;
    // addItem added exactly one row per device in vector order, so the row index is also the index
    // into the stored strings.
    m_connection = m_lists[size_t(tab)][size_t(list->currentRow())];
    m_accepted = true;
    writeSettings();
    close();
}

void ConnectDialog::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Up and Down are always consumed here; at the first or last row, or with no current row,
    // nothing moves.
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
        QListWidget *list = currentList();
        if (list && list->currentRow() >= 0) {
            const int row = list->currentRow() + (key == Qt::Key_Up ? -1 : 1);
            if (row >= 0 && row < list->count())
                list->setCurrentRow(row);
        }
        return;
    }
    QDialog::keyPressEvent(event);
}

void ConnectDialog::showEvent(QShowEvent *event)
{
    m_seeker->setEnabledNetTimer(true);
    QDialog::showEvent(event);
}

// Runs on both close and hide, so discovery stops whichever way the dialog goes away.
void ConnectDialog::stopDiscovery()
{
    m_seeker->cancelDiscoverBT();
    m_seeker->setEnabledNetTimer(false);
    m_seeker->cancelDiscoverNet();
}

void ConnectDialog::closeEvent(QCloseEvent *event)
{
    stopDiscovery();
    QDialog::closeEvent(event);
}

void ConnectDialog::hideEvent(QHideEvent *event)
{
    stopDiscovery();
    QDialog::hideEvent(event);
}
