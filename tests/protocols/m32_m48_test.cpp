// M32 and M48: M32's command and file lists against rows written by hand,
// every M32Protocol method against the emulator, M48's probe flag from the
// status event.
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/files/m32_comm.h"
#include "protocols/files/m32_protocol.h"
#include "protocols/files/m48_comm.h"
#include "protocols/files/m48_protocol.h"
#include "tests/mxx/golden_table.h"
#include "tests/protocols/files_link.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

using files_test::FilesLink;

namespace {

// Each row gives a command's name, id, a zero column, request size, reply size and time-out. These
// values reappear in the link test below: M32_Delete_Record's 4-byte request is the "04030201"
// sent by deleteRecord, and M32_Set_Params' 3000 is the word checked for SetParams.
const mxx_test::GoldenRow kM32[] = {
    {"M32_Get_Status", 8203, 0, 0, 56, 1000},
    {"M32_Get_Params", 8201, 0, 0, 252, 1000},
    {"M32_Set_Params", 8202, 0, 252, 0, 3000},
    {"M32_Delete_Record", 8206, 0, 4, 0, 3000},
    {"M32_Get_Head_Info", 8520, 0, 0, 18, 1000},
    {"M32_Set_Head_Info", 8521, 0, 18, 0, 1000},
    {"M32_Get_Gps_Scanner", 8540, 0, 0, 176, 1000},
    {"M32_Recreate_Data_Partition", 8535, 0, 0, 0, 20000},
    {"M32_Reset_TableRecord", 8545, 0, 4, 0, 5000},
};

// Concatenates n copies of hex and gives an empty string when n is zero or negative. For example,
// repeat("31", 18) is the 36-character payload of the 18 bytes filled with 0x31 that SetHeadInfo
// must send.
std::string repeat(const std::string &hex, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += hex;
    return s;
}

} // namespace

// Compares the compiled M32_commands table with the rows of kM32.
GOLDEN_TABLE_TEST(M32, M32_commands, kM32)

TEST(M32Files, EveryFileFunctionAgainstItsRow)
{
    // Each row names a file function, its fixed path (null where the caller passes the path, as
    // readMeasFile and writeFile do), whether it writes, its size, its time-out and a last value.
    // A size of 0 marks a length given at the call; for example, setIpWindows sends 300 bytes. The
    // time-outs reappear in the link test, such as 5000 for head_params.
    const files_test::FileRow golden[] = {
        {"M32_Get_Head_Params", "log/head_params", false, 396, 5000, 1048575},
        {"M32_Set_Head_Params", "log/head_params", true, 396, 5000, 1048575},
        {"M32_Get_Conc_Lut", "log/conc_lut", false, 116, 2000, 1048575},
        {"M32_Set_Conc_Lut", "log/conc_lut", true, 116, 2000, 1048575},
        {"M32_Get_Ip_Windows", "log/ip_windows", false, 0, 2000, 1048575},
        {"M32_Set_Ip_Windows", "log/ip_windows", true, 0, 2000, 1048575},
        {"M32_Get_SD_Raw_Data", "log/sd_raw", false, 0, 2000, 1048575},
        {"M32Protocol::readTableRecord", "log/info", false, 120000, 200, 65535},
        {"M32Protocol::readMeasFile", nullptr, false, 0, 5000, 196608},
        {"M32Protocol::writeFile", nullptr, true, 0, 2000, 1048575},
        {"M32_Get_Ip_Windows_Len", nullptr, false, 0, 5500, 0},
        {"M32_Get_SD_Raw_Sectors", "log/sd_raw", false, 0, 5500, 0},
        {"M32Protocol::getMeasFileInfo", nullptr, false, 0, 5500, 0},
    };
    files_test::expectFiles(M32_files, golden);
}

TEST(M32Link, EveryMethodSendsItsCommandOrMovesItsFile)
{
    // Starts the emulator as m32 with no extra arguments. Type 13 is the device type the link must
    // report, and later the protocol's own type as well.
    FilesLink link("m32", M32_test_probe, {});
    ASSERT_TRUE(link.ok);
    ASSERT_EQ(link.type, 13);
    M32Protocol p;
    p.bind(link.id, nullptr);
    M32_status status;
    M32_params params, back;
    // The byte pattern varies with position, so a getParams reply that matches it at the end shows
    // the whole record came back. uint8_t wraps: byte 100 holds 300 - 256 = 44.
    for (size_t i = 0; i < sizeof params; ++i)
        params.bytes[i] = uint8_t(i * 3);
    M32_head_info info, info_back;
    std::memset(&info, 0x31, sizeof info);
    M32_head_calib calib;
    std::memset(&calib, 0x44, sizeof calib);
    M32_conc_lut lut;
    std::memset(&lut, 0x55, sizeof lut);
    M32_gps_scanner_data gps;
    auto table = std::make_unique<M32_record_table>();
    // 6000 bytes covers the largest transfer into buf here, readMeasFile's 5000 bytes, as well as
    // getSdRawData's 2048.
    std::vector<char> buf(6000, 0);
    std::vector<unsigned char> data(100, 0x66);
    uint got = 0, sectors = 0, len = 0;
    int st = -1, size = 0, igot = 0, rev = 0;
    char meas[] = "meas/x";
    // The cases run in array order and depend on it: each Set comes before its Get, so back,
    // info_back and rev hold what was written when they are checked after the loop. For a plain
    // command, expect is its request in little-endian hex: deleteRecord(0x01020304) sends
    // "04030201" and resetTableRecord(-2) sends "feffffff".
    struct Case {
        const char *what;
        std::function<bool()> call;
        unsigned id;        // the command sent (8402: a file operation)
        std::string expect; // its data (hex), or the emulator's line for a file
        unsigned word = 0;  // the time-out the word carries (0: not checked)
    } cases[] = {
        {"GetStatus", [&] { return p.getStatus(status); }, 8203, "", 1000},
        {"SetParams", [&] { return p.setParams(params); }, 8202, "", 3000},
        {"GetParams", [&] { return p.getParams(back); }, 8201, "", 1000},
        {"DeleteRecord", [&] { return p.deleteRecord(0x01020304); }, 8206, "04030201", 3000},
        {"ResetTableRecord", [&] { return p.resetTableRecord(-2); }, 8545, "feffffff", 5000},
        {"SetHeadInfo", [&] { return p.setHeadInfo(&info, &st); }, 8521, repeat("31", 18), 1000},
        {"GetHeadInfo", [&] { return p.getHeadInfo(&info_back, &st); }, 8520, "", 1000},
        {"GetGpsScanner", [&] { return p.getGpsScanner(&gps); }, 8540, "", 1000},
        {"RecreateDataPartition", [&] { return p.recreateDataPartition(); }, 8535, "", 20000},
        {"SetModelRev", [&] { return p.setModelRev(5); }, 8105, "05000000", 1000},
        {"GetModelRev", [&] { return p.getModelRev(&rev); }, 8008, "", 1000},
        {"SetHeadParams", [&] { return p.setHeadParams(&calib, 3); }, 8402, "commit log/head_params 3 0 len=396", 5000},
        {"GetHeadParams", [&] { return p.getHeadParams(&calib, 3); }, 8402, "open log/head_params 3 0 size=396", 5000},
        {"SetConcLut", [&] { return p.setConcLut(&lut, 2); }, 8402, "commit log/conc_lut 2 0 len=116", 2000},
        {"GetConcLut", [&] { return p.getConcLut(&lut, 2); }, 8402, "open log/conc_lut 2 0 size=116", 2000},
        {"SetIpWindows", [&] { return p.setIpWindows(buf.data(), 300, 2); }, 8402, "commit log/ip_windows 2 300 len=300", 2000},
        {"GetIpWindows", [&] { return p.getIpWindows(buf.data(), 300, 2); }, 8402, "open log/ip_windows 2 0 size=300", 2000},
        {"GetSdRawData", [&] { return p.getSdRawData(10, 4, buf.data(), &got) && got == 2048; }, 8402,
         "open log/sd_raw 10 4 size=2048", 2000},
        {"GetSdRawSectors", [&] { return p.getSdRawSectors(&sectors) && sectors == 4096; }, 8402, "", 5500},
        {"GetIpWindowsLen", [&] { return p.getIpWindowsLen(meas, &len) && len == 5000; }, 8402, "", 5500},
        {"GetMeasFileInfo", [&] { return p.getMeasFileInfo(meas, 0, size) && size == 5000; }, 8402, "", 5500},
        {"ReadMeasFile", [&] { return p.readMeasFile(meas, buf.data(), 5000, 1, 2, igot) && igot == 5000; }, 8402,
         "open meas/x 1 2 size=5000", 5000},
        {"WriteFile", [&] { return p.writeFile("meas/w", 7, data.data(), 100); }, 8402, "commit meas/w 7 100 len=100",
         2000},
        {"ReadTableRecord", [&] { return p.readTableRecord(*table); }, 8402, "open log/info 0 0 size=120000", 200},
    };
    // setMark makes received, lines and words look only at traffic after it, so one case's command
    // is never taken for another's. A file case with an empty expect is judged only by its call's
    // result and the values it checks, such as 4096 sectors.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        link.setMark();
        ASSERT_TRUE(c.call());
        ASSERT_TRUE(velox_test::waitFor([&] { return !link.received(c.id).empty(); }));
        if (c.id == 8402 && !c.expect.empty()) {
            EXPECT_TRUE(velox_test::waitFor([&] { return !link.lines(c.expect).empty(); })) << c.expect;
        } else if (!c.expect.empty()) {
            EXPECT_EQ(link.received(c.id)[0], c.expect);
        }
        // words(c.id, mark)[0] is the time-out carried by the first matching request since the
        // mark, e.g. 5500 for the sector query, as in its file row.
        if (c.word) {
            EXPECT_EQ(link.emu->words(c.id, link.mark)[0], c.word);
        }
    }
    EXPECT_EQ(std::memcmp(&params, &back, sizeof params), 0);
    EXPECT_EQ(std::memcmp(&info, &info_back, sizeof info), 0);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rev, 5);
    // The link's device type 13 is also the protocol's type, and an int QVariant is not data this
    // protocol accepts.
    EXPECT_EQ(p.type(), 13);
    QVariant any = QVariant::fromValue(1);
    EXPECT_FALSE(p.receiveData(any));
}

TEST(M32Link, FailedFileInformationGivesNoSectors)
{
    // The fault argument makes the emulator refuse command 8402, the file operation, so the sector
    // query cannot get its file information.
    FilesLink link("m32", M32_test_probe, {"--fault", "refuse:8402"});
    ASSERT_TRUE(link.ok);
    M32Protocol p;
    p.bind(link.id, nullptr);
    // Starts nonzero so the check below can see that a failed call writes 0 rather than leaving
    // the value as it was.
    uint sectors = 77;
    EXPECT_FALSE(p.getSdRawSectors(&sectors));
    EXPECT_EQ(sectors, 0u);
}

TEST(M48Protocol, ProbeFlagFollowsTheStatusEvents)
{
    M48Protocol p;
    EXPECT_EQ(p.type(), 72);
    EXPECT_EQ(M48Protocol::getModelName(0), QString("TRV-617"));
    QSignalSpy changed(&p, &M48Protocol::probeConnectionChanged);
    // Builds a status event whose word4 carries the probe state. The run 1, 1, 0, 7 yields three
    // changes (true, false, true), since the repeated 1 changes nothing and 7 counts as connected,
    // just like 1.
    auto event = [](uint32_t word4) {
        M23_status_info st;
        st.word0 = 0;
        st.word4 = word4;
        return QVariant::fromValue(st);
    };
    for (uint32_t w : {1u, 1u, 0u, 7u}) {
        QVariant v = event(w);
        EXPECT_TRUE(p.receiveData(v));
    }
    ASSERT_EQ(changed.count(), 3);
    EXPECT_EQ(changed.at(0).at(0).toBool(), true);
    EXPECT_EQ(changed.at(1).at(0).toBool(), false);
    EXPECT_EQ(changed.at(2).at(0).toBool(), true);
    EXPECT_TRUE(p.probeConnected());
    QVariant other = QVariant::fromValue(QString("x"));
    EXPECT_FALSE(p.receiveData(other));
    // The flag outlives an unbinding.
    p.unbind();
    EXPECT_TRUE(p.probeConnected());
}

TEST(M48Link, IdentifiedByItsModelNameAndFedByTheEvent)
{
    velox_test::EmulatorProcess emu({"--tcp", "0", "--model", "m48", "--cadence-ms", "50"});
    auto device = files_test::connectDevice(emu);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->type(), 72);
    auto p = std::make_shared<M48Protocol>();
    QSignalSpy changed(p.get(), &M48Protocol::probeConnectionChanged);
    ASSERT_TRUE(device->registerProtocol(p));
    // Events are processed inside the wait so the device's status event reaches the protocol and
    // the spy. The first change, to connected, ends the wait.
    ASSERT_TRUE(velox_test::waitFor([&] {
        QCoreApplication::processEvents();
        return changed.count() == 1;
    }));
    EXPECT_TRUE(p->probeConnected());
    // A read through the shared lock works on this connection too.
    unsigned char buf[8];
    EXPECT_FALSE(p->fileRead("no/such", buf, sizeof buf, 0, 0, 0, 65535));
}
