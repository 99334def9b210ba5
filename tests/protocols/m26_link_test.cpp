// M26 against the emulator: each function's device file, the worker polling
// on the device object's thread while the GUI thread transfers files too
// (the emulator reports any interleaved transfer), and rebinding.
#include "comm/comm.h"
#include "mxx/mxx_device.h"
#include "protocols/files/m26_async_handler.h"
#include "protocols/files/m26_comm.h"
#include "protocols/files/m26_protocol.h"
#include "protocols/files/m26_spectrum.h"
#include "tests/protocols/files_link.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

using files_test::FilesLink;

namespace {

// Starts the emulator with TCP port 0 and model m26 ahead of the test's own options, then
// connects. ok holds only when a device came back with type 9.
struct DeviceLink {
    explicit DeviceLink(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--tcp", "0", "--model", "m26"});
        emu = std::make_unique<velox_test::EmulatorProcess>(args);
        device = files_test::connectDevice(*emu);
        ok = device && device->type() == 9;
    }
    // The device goes before the emulator process, so the connection closes while its peer still
    // runs.
    ~DeviceLink()
    {
        device.reset();
        emu.reset();
    }
    std::unique_ptr<velox_test::EmulatorProcess> emu;
    std::unique_ptr<MXXDevice> device;
    bool ok = false;
};

// Pumps Qt events on every check, so signals queued from the worker thread reach the spies. Allows
// 20 seconds.
bool pumpUntil(const std::function<bool()> &cond)
{
    return velox_test::waitFor([&] {
        QCoreApplication::processEvents();
        return cond();
    }, std::chrono::seconds(20));
}

// Reads the little-endian 32-bit word at a byte offset of the status. The tests take offset 0 as
// the one that grows and offset 4 as the emulator's serial number.
uint32_t word(const M26_status &s, int offset)
{
    return mxx_le::get_u32(reinterpret_cast<const unsigned char *>(&s) + offset);
}

} // namespace

TEST(M26Link, EachFunctionMovesItsFile)
{
    FilesLink link("m26", M26_test_probe, {});
    ASSERT_TRUE(link.ok);
    const int c = link.id;
    M26_status status;
    M26_params params, back;
    // Byte i becomes i + 1, wrapping at 256, so the read-back comparison catches shifted or
    // reordered bytes.
    for (size_t i = 0; i < sizeof params; ++i)
        reinterpret_cast<unsigned char *>(&params)[i] = uint8_t(i + 1);
    M26_mca_params mca;
    std::memset(&mca, 0x42, sizeof mca);
    std::vector<unsigned char> spect(1056);
    M26_stab_log_entry entry;
    // 9 is a sentinel, so outputs the call leaves unset show up.
    uint32_t a = 9, b = 9, cc = 9, d = 9;
    int state = -1;
    struct Case {
        const char *what;
        std::function<int()> call;
        std::string line; // what the emulator did
        // The time-out carried in the word of every 8402 request the call sends: 200 for most
        // calls, 500 for the log information and log clear.
        unsigned word;    // the time-out of the file operations
    } cases[] = {
        {"ReadStatus", [&] { return M26_read_status(c, &status, 1); }, "open run/status 0 0 size=88", 200},
        {"WriteParams", [&] { return M26_write_params(c, &params, 1); }, "commit etc/params 0 0 len=192", 200},
        {"ReadParams", [&] { return M26_read_params(c, &back, 1); }, "open etc/params 0 0 size=192", 200},
        {"WriteMca", [&] { return M26_write_mca_params(c, &mca, 1); }, "commit etc/mca_params 0 0 len=18", 200},
        {"ReadMca", [&] { return M26_read_mca_params(c, &mca, 1); }, "open etc/mca_params 0 0 size=18", 200},
        {"ReadSpect", [&] { return M26_read_spect(c, "run/spec/sec512", spect.data(), 512, 2, 1); },
         "open run/spec/sec512 0 0 size=1056", 200},
        {"SetStab", [&] { return M26_set_stab(c, 1, 1); }, "commit run/stab 0 0 len=4", 200},
        {"GetStab", [&] { return M26_get_stab(c, &state, 1); }, "open run/stab 0 0 size=4", 200},
        {"LogInfo", [&] { return M26_stab_log_info(c, &a, &b, &cc, &d, 1); }, "open log/stab/info 0 0 size=16", 500},
        {"LogRead", [&] { return M26_stab_log_read(c, 3, 49, &entry, 1); }, "open log/stab/rec 3 49 size=2136", 200},
        {"LogClear", [&] { return M26_stab_log_clear(c, 1); }, "commit log/stab/clear 0 0 len=4", 500},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        link.setMark();
        ASSERT_EQ(k.call(), 0);
        // The call returns before the emulator's line may be written, so wait for the line naming
        // the file and its size or length.
        ASSERT_TRUE(velox_test::waitFor([&] { return !link.lines(k.line).empty(); })) << k.line;
        for (unsigned w : link.emu->words(8402, link.mark))
            EXPECT_EQ(w, k.word);
    }
    EXPECT_EQ(std::memcmp(&params, &back, sizeof params), 0);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(b, 99u); // word 0 of the information goes to the second output
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(word(status, 4), 1u);
}

TEST(M26Link, WorkerPollsBesideTheGuiWithoutInterleaving)
{
    // The emulator emits events every 60 ms, so statuses, spectra and log entries keep coming
    // during the test.
    DeviceLink link({"--cadence-ms", "60"});
    ASSERT_TRUE(link.ok);
    auto p = std::make_shared<M26Protocol>();
    QSignalSpy status(p.get(), &M26Protocol::statusChanged);
    QSignalSpy lin(p.get(), &M26Protocol::spectrumSecLin);
    QSignalSpy raw(p.get(), &M26Protocol::spectrumSecRaw);
    QSignalSpy stab(p.get(), &M26Protocol::spectrumStab);
    QSignalSpy added(p.get(), &M26Protocol::stabEntryAdded);
    QSignalSpy asked(p.get(), &M26Protocol::stabLogEntry);
    ASSERT_TRUE(link.device->registerProtocol(p));
    // The GUI thread keeps transferring while the worker polls.
    M26_params params;
    std::memset(&params, 7, sizeof params);
    int transfers = 0;
    ASSERT_TRUE(pumpUntil([&] {
        // Counts a round only when both setParams and getParams succeed. Each round runs on this
        // thread while the worker polls.
        transfers += p->setParams(params) && p->getParams(params);
        return status.count() >= 4 && lin.count() >= 3 && added.count() >= 1 && transfers >= 10;
    }));
    ASSERT_TRUE(p->stabLogRead(0, 7));
    ASSERT_TRUE(pumpUntil([&] { return asked.count() == 1; }));
    EXPECT_TRUE(link.emu->linesWith("interleave").empty()) << link.emu->linesWith("interleave")[0];
    // The trailing space keeps "0 7" from matching a longer position such as 70.
    EXPECT_FALSE(link.emu->linesWith("open log/stab/rec 0 7 ").empty());

    const auto first = lin.at(0).at(0).value<std::shared_ptr<Spectrum>>();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->channels(), 512);
    EXPECT_EQ(first->property("type").toString(), QString("Second"));
    ASSERT_GE(raw.count(), 1);
    EXPECT_EQ(raw.at(0).at(0).value<std::shared_ptr<Spectrum>>()->channels(), 1024);
    ASSERT_GE(stab.count(), 1);
    const auto s = stab.at(0).at(0).value<std::shared_ptr<Spectrum>>();
    EXPECT_EQ(s->channels(), 512);
    EXPECT_EQ(s->data().at(1), 70000 + 3 + 1); // 4-byte values as they are
    EXPECT_EQ(s->property("type").toString(), QString("Stabilization"));
    // Each status reported is newer than the one before.
    for (int i = 1; i < status.count(); ++i)
        EXPECT_GT(word(status.at(i).at(0).value<M26_status>(), 0),
                  word(status.at(i - 1).at(0).value<M26_status>(), 0));
}

TEST(M26Link, RebindingFollowsTheNewConnection)
{
    // The two emulators differ only by serial number. Since offset 4 carries it, each status shows
    // which connection it came from.
    DeviceLink a({"--cadence-ms", "60", "--serial-number", "1111"});
    DeviceLink b({"--cadence-ms", "60", "--serial-number", "2222"});
    ASSERT_TRUE(a.ok && b.ok);
    auto p = std::make_shared<M26Protocol>();
    std::vector<uint32_t> from;
    QObject::connect(p.get(), &M26Protocol::statusChanged,
                     [&](const M26_status &s) { from.push_back(word(s, 4)); });
    ASSERT_TRUE(a.device->registerProtocol(p));
    ASSERT_TRUE(pumpUntil([&] { return !from.empty(); }));
    // After disconnect the protocol must be unbound. from is cleared so that only statuses after
    // the rebinding count.
    a.device->disconnect();
    EXPECT_FALSE(p->isBound());
    from.clear();
    ASSERT_TRUE(b.device->registerProtocol(p));
    ASSERT_TRUE(pumpUntil([&] { return from.size() >= 2; }));
    for (uint32_t f : from)
        EXPECT_EQ(f, 2222u);
}

TEST(M26Link, SpectrumChannelsBoundedByTheValuesDelivered)
{
    FilesLink link("m26", M26_test_probe, {});
    ASSERT_TRUE(link.ok);
    // A header that claims 600 two-byte channels in front of 100 values.
    std::vector<unsigned char> file(32 + 200, 0);
    // The header claims 600 channels of 2 bytes each (offsets 24 and 26). Only 200 bytes follow
    // the 32-byte header, so the spectrum must have 100 channels.
    mxx_le::put_u16(file.data() + 24, 600);
    mxx_le::put_u16(file.data() + 26, 2);
    for (int i = 0; i < 100; ++i)
        mxx_le::put_u16(file.data() + 32 + i * 2, uint16_t(65000 + i));
    ASSERT_EQ(M23_file_write(link.id, "run/spec/sec512", file.data(), uint32_t(file.size()), 0, 0, 65535, nullptr,
                             1000, 1),
              0);
    // A handler run directly on this thread, so each call below reads synchronously and its
    // signals reach the spies at once.
    detail::M26AsyncHandler handler(link.id, std::make_shared<QMutex>(QMutex::Recursive));
    const auto s = handler.readSpectrum(M26Protocol::Sec512);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->channels(), 100);
    EXPECT_EQ(s->data().at(99), 65099); // widened without sign
    // Path value 0 names no file, and the read gives a null spectrum.
    EXPECT_FALSE(handler.readSpectrum(M26Protocol::DeviceFilePaths(0)));
}

TEST(M26Link, PollComparesWithTheLastStatusAccepted)
{
    FilesLink link("m26", M26_test_probe, {});
    ASSERT_TRUE(link.ok);
    detail::M26AsyncHandler handler(link.id, std::make_shared<QMutex>(QMutex::Recursive));
    QSignalSpy status(&handler, &detail::M26AsyncHandler::statusChanged);
    QSignalSpy lin(&handler, &detail::M26AsyncHandler::spectrumSecLin);
    QSignalSpy added(&handler, &detail::M26AsyncHandler::stabEntryAdded);
    // Writes the status the handler will read. The fields not set stay zero.
    auto writeStatus = [&](uint32_t sequence, uint32_t spectra, uint32_t records) {
        M26_status s;
        std::memset(&s, 0, sizeof s);
        s.sequence = sequence;
        s.spectra = spectra;
        s.log_records = records;
        return M23_file_write(link.id, "run/status", &s, sizeof s, 0, 0, 65535, nullptr, 1000, 1) == 0;
    };
    // Spectra and log records grew, the sequence did not: read on every poll.
    ASSERT_TRUE(writeStatus(1, 5, 250));
    link.setMark();
    handler.readStatus();
    handler.readStatus();
    EXPECT_EQ(lin.count(), 2);
    EXPECT_EQ(added.count(), 2);
    EXPECT_EQ(status.count(), 0);
    // The log holds 99 + 1 records: record 250 lies at position 49.
    ASSERT_TRUE(velox_test::waitFor([&] { return link.lines("open log/stab/rec").size() == 2; }));
    EXPECT_EQ(link.lines("open log/stab/rec")[0], "open log/stab/rec 0 49 size=2136");
    // A newer sequence is reported once and becomes the base.
    ASSERT_TRUE(writeStatus(2, 5, 250));
    // The first poll takes sequence 2 as the new base. The second compares against it, and with
    // spectra and records unchanged it reads nothing. So status gains one and the spectrum and
    // entry counts gain one each.
    handler.readStatus();
    handler.readStatus();
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(lin.count(), 3);
    EXPECT_EQ(added.count(), 3);
}

TEST(M26Link, AskedLogReadAnswersUnlessTheLogIsBusy)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        // Word 0 is set to 99 in every case; word 8 is the busy flag.
        uint32_t busy;    // word 8 of the log information
        int answers;
        bool zeroed;      // the entry from offset 4 on
    } cases[] = {
        {"Read", {}, 0, 1, false},
        {"Busy", {}, 1, 0, false},
        {"ReadFails", {"--fault", "refuse:8404"}, 0, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FilesLink link("m26", M26_test_probe, c.args);
        ASSERT_TRUE(link.ok);
        unsigned char info[16] = {};
        mxx_le::put_u32(info, 99);
        mxx_le::put_u32(info + 8, c.busy);
        // Log information with word 0 at 99 and word 8 as the busy flag. With the flag at 1, the
        // asked read sends no answer.
        ASSERT_EQ(M23_file_write(link.id, "log/stab/info", info, 16, 0, 0, 65535, nullptr, 1000, 1), 0);
        detail::M26AsyncHandler handler(link.id, std::make_shared<QMutex>(QMutex::Recursive));
        QSignalSpy answer(&handler, &detail::M26AsyncHandler::stabLogEntry);
        // The fault refusing 8404 makes the entry read fail. An answer still comes, with its data
        // from offset 4 on all zero.
        handler.stabLogRead(2, 7);
        ASSERT_EQ(answer.count(), c.answers);
        if (!c.answers)
            continue;
        const auto entry = answer.at(0).at(0).value<M26_stab_log_entry>();
        bool allZero = true;
        for (unsigned char b : entry.data)
            allZero = allZero && b == 0;
        EXPECT_EQ(allZero, c.zeroed);
    }
}

TEST(M26Link, LeavingDeviceIsDisconnected)
{
    // --stopped keeps the emulator silent, so the only status the protocol sees is the one handed
    // in below.
    DeviceLink link({"--stopped"});
    ASSERT_TRUE(link.ok);
    auto p = std::make_shared<M26Protocol>();
    ASSERT_TRUE(link.device->registerProtocol(p));
    M23_status_info leaving;
    // word4 at 0, where the emulator's statuses carry 88. The protocol must take this as the
    // device leaving: it unbinds and the device's connection id becomes -1.
    leaving.word0 = 1;
    leaving.word4 = 0;
    QVariant v = QVariant::fromValue(leaving);
    EXPECT_TRUE(p->receiveData(v));
    EXPECT_TRUE(pumpUntil([&] { return !p->isBound() && link.device->connId() == -1; }));
}

TEST(M26Link, StatusesTheOldWorkerQueuedAreNotDeliveredAfterRebinding)
{
    FilesLink a("m26", M26_test_probe, {});
    FilesLink b("m26", M26_test_probe, {});
    ASSERT_TRUE(a.ok && b.ok);
    auto writeStatus = [](int conn, uint32_t sequence) {
        M26_status s;
        std::memset(&s, 0, sizeof s);
        s.sequence = sequence;
        return M23_file_write(conn, "run/status", &s, sizeof s, 0, 0, 65535, nullptr, 1000, 1) == 0;
    };
    // A worker thread of the test's own, so the test decides when the worker's queue runs.
    QThread worker;
    worker.start();
    QObject onWorker;
    onWorker.moveToThread(&worker);
    // Every call queued to the worker before this one has run when it returns.
    auto drainWorker = [&] { QMetaObject::invokeMethod(&onWorker, [] {}, Qt::BlockingQueuedConnection); };
    M26Protocol p;
    QSignalSpy status(&p, &M26Protocol::statusChanged);
    ASSERT_TRUE(writeStatus(a.id, 1));
    // Binds to a, whose status holds sequence 1. The status then changes to 2, and readStatus is
    // queued to the worker.
    p.bind(a.id, &worker);
    ASSERT_TRUE(writeStatus(a.id, 2));
    emit p.readStatus();
    // Waits for the read on a to finish. Its statusChanged is now queued to this thread, still
    // undelivered.
    drainWorker(); // the old worker's status now waits in this thread's queue
    // Rebinding to b before the queued status is delivered. processEvents then delivers it, and
    // the protocol must drop it.
    p.bind(b.id, &worker);
    QCoreApplication::processEvents();
    EXPECT_EQ(status.count(), 0) << "a status of the old connection was delivered";
    // The new worker's statuses are.
    ASSERT_TRUE(writeStatus(b.id, 5));
    emit p.readStatus();
    drainWorker();
    QCoreApplication::processEvents();
    EXPECT_EQ(status.count(), 1);
    // Unbinds before stopping the thread, so nothing is left queued to a worker that has quit.
    p.unbind();
    worker.quit();
    worker.wait();
}
