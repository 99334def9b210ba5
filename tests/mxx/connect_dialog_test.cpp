// The connect dialog offscreen, with its device list from an in-memory USB
// system: rows, the chosen connection string, USB changes, keys, the
// remembered tab; and the folder-listing helper.
#include "mxx/connect_dialog.h"
#include "mxx/connect_dialog_p.h"
#include "mxx/mxx_seeker.h"

#include "fake_ftdi_list.h"
#include "fake_usb_sys.h"
#include "tests/support/test_support.h"

#include <QFile>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using velox_test::waitFor;

namespace {

// Each test starts with no remembered tab, one fake USB device whose serial SN0001 becomes the
// first row, and two FTDI serials.
class Dialog : public ::testing::Test {
protected:
    void SetUp() override
    {
        QSettings().remove("ConnectDialog");
        usb.devices = {{"/sys/x/1-1", "/dev/bus/usb/001/002", "1781", "0c45", "0100", "SN0001", 0x7}};
        // The FTDI serial list is static, so it is reset here; otherwise the USB-change test would
        // leave its shortened list to later tests.
        FakeFtdiList::serials = {"4F0001", "FT22"};
        seeker = std::make_shared<MXXSeeker>();
    }
    // The seeker is released after each test, and a fresh one is made in SetUp.
    void TearDown() override { seeker.reset(); }

    // Returns the texts of the USB list widget in display order.
    QStringList rows(ConnectDialog &d)
    {
        QStringList out;
        auto *list = d.findChild<QListWidget *>("listUSB");
        for (int i = 0; i < list->count(); ++i)
            out << list->item(i)->text();
        return out;
    }

    FakeUsb usb;
    FakeFtdiList ftdi;
    std::shared_ptr<MXXSeeker> seeker;
};

} // namespace

TEST_F(Dialog, FormShowsOneUsbTabWithTheDevicesByTheirIds)
{
    ConnectDialog d(seeker);
    EXPECT_EQ(d.windowTitle(), "Connect to device");
    EXPECT_TRUE(d.windowFlags() & Qt::FramelessWindowHint);
    auto *tabs = d.findChild<QTabWidget *>("tabWidget");
    ASSERT_NE(tabs, nullptr);
    ASSERT_EQ(tabs->count(), 1);
    EXPECT_EQ(tabs->tabText(0), "USB");
    EXPECT_EQ(d.findChild<QPushButton *>("connectButton")->text(), "Select");
    EXPECT_EQ(d.findChild<QPushButton *>("closeButton")->text(), "Close");
    // The USB device comes first, then the FTDI serials in their list order.
    EXPECT_EQ(rows(d), (QStringList{"SN0001", "4F0001", "FT22"}));
    // Select stays disabled until a row is chosen.
    EXPECT_FALSE(d.findChild<QPushButton *>("connectButton")->isEnabled());
}

TEST_F(Dialog, ChoosingARowGivesItsConnectionString)
{
    // Serial numbers starting with 4 open through the FTDI transport with
    // the instrument's line settings.
    const struct {
        int row;
        const char *conn;
    } cases[] = {{0, "USBU/SN0001/1781/0c45"}, {1, "USBS/4F0001/38400/8/1/0/0"}, {2, "USBF/FT22/1781/0c44"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        ConnectDialog d(seeker);
        auto *list = d.findChild<QListWidget *>("listUSB");
        auto *select = d.findChild<QPushButton *>("connectButton");
        // The zero-delay timer runs once execute() has entered its loop; clicking Select ends the
        // modal run and makes execute() return true.
        QTimer::singleShot(0, &d, [&] {
            list->setCurrentRow(c.row);
            EXPECT_TRUE(select->isEnabled());
            select->click();
        });
        EXPECT_TRUE(d.execute());
        EXPECT_EQ(d.connectionString(), c.conn);
    }
}

TEST_F(Dialog, CloseWithoutChoiceIsNotAccepted)
{
    ConnectDialog d(seeker);
    // Both Close and Escape end execute() with false, and no connection string is set.
    QTimer::singleShot(0, &d, [&] { d.findChild<QPushButton *>("closeButton")->click(); });
    EXPECT_FALSE(d.execute());
    EXPECT_TRUE(d.connectionString().isEmpty());
    QTimer::singleShot(0, &d, [&] { QTest::keyClick(&d, Qt::Key_Escape); });
    EXPECT_FALSE(d.execute());
}

TEST_F(Dialog, UsbChangeRefreshesTheListAndClearsTheSelection)
{
    ConnectDialog d(seeker);
    d.show();
    auto *list = d.findChild<QListWidget *>("listUSB");
    auto *select = d.findChild<QPushButton *>("connectButton");
    list->setCurrentRow(1);
    ASSERT_TRUE(select->isEnabled());

    // With the fake device gone and one FTDI serial left, a removal event makes the dialog re-read
    // its list; waitFor gives the refresh time to arrive.
    usb.devices.clear();
    FakeFtdiList::serials = {"FT22"};
    usb.inject(USB_SYS_REMOVAL);
    ASSERT_TRUE(waitFor([&] { return list->count() == 1; }));
    EXPECT_EQ(rows(d), QStringList{"FT22"});
    // After a refresh the selection is cleared, so Select is disabled again even though a row
    // remains.
    EXPECT_EQ(list->currentRow(), -1);
    EXPECT_FALSE(select->isEnabled());

    FakeFtdiList::serials.clear();
    usb.inject(USB_SYS_REMOVAL);
    ASSERT_TRUE(waitFor([&] { return list->count() == 0; }));
    EXPECT_FALSE(select->isEnabled());
    d.hide();
}

TEST_F(Dialog, UpAndDownMoveWithinTheList)
{
    ConnectDialog d(seeker);
    d.show();
    auto *list = d.findChild<QListWidget *>("listUSB");
    list->setCurrentRow(0);
    const struct {
        Qt::Key key;
        int row;
    } steps[] = {{Qt::Key_Up, 0}, {Qt::Key_Down, 1}, {Qt::Key_Down, 2}, {Qt::Key_Down, 2}, {Qt::Key_Up, 1}};
    for (const auto &s : steps) {
        QKeyEvent press(QEvent::KeyPress, s.key, Qt::NoModifier);
        QApplication::sendEvent(&d, &press);
        EXPECT_EQ(list->currentRow(), s.row);
    }
    d.hide();
}

TEST_F(Dialog, RemembersTheTabAndIgnoresOneOutOfRange)
{
    // Index 7 is out of range for a single tab, so the dialog shows tab 0 and writes 0 back when
    // it is destroyed.
    QSettings().setValue("ConnectDialog/tab", 7);
    {
        ConnectDialog d(seeker);
        EXPECT_EQ(d.findChild<QTabWidget *>("tabWidget")->currentIndex(), 0);
    }
    EXPECT_EQ(QSettings().value("ConnectDialog/tab").toInt(), 0) << "written when the dialog goes";
    QSettings().setValue("ConnectDialog/tab", "USB"); // the default reads as the first tab
    ConnectDialog d(seeker);
    EXPECT_EQ(d.findChild<QTabWidget *>("tabWidget")->currentIndex(), 0);
}

// suggest() emits suggestions(path, names) once per call: hidden entries are listed, and a missing
// folder gives an empty list.
TEST(DirList, ListsEveryEntryOfAnExistingFolder)
{
    QTemporaryDir dir;
    QFile(dir.filePath("a.txt")).open(QIODevice::WriteOnly);
    QFile(dir.filePath(".hidden")).open(QIODevice::WriteOnly);
    detail::DirList lister;
    QSignalSpy spy(&lister, &detail::DirList::suggestions);
    lister.suggest(dir.path());
    lister.suggest(dir.filePath("missing"));
    ASSERT_EQ(spy.count(), 2);
    QStringList found = spy.at(0).at(1).toStringList();
    // The names are sorted because the order of the listing is not checked.
    found.sort();
    EXPECT_EQ(spy.at(0).at(0).toString(), dir.path());
    EXPECT_EQ(found, (QStringList{".hidden", "a.txt"}));
    EXPECT_TRUE(spy.at(1).at(1).toStringList().isEmpty());
}
