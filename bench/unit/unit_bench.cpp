// Measurement records decoded end to end: the emulator streams at full speed
// (--flood: the next record as soon as the link takes it) over loopback TCP
// or a pty, so the figure is the client's own rate; MXXDevice and M40Protocol
// decode them and deliver spectrumData on this thread. One iteration is one
// record. cpu_us_per_record is this process's CPU time (reader thread and
// delivery) per record; the unit itself sends one record per second.
#include "comm/comm.h"
#include "mxx/m40_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "tests/emulator/emulator_process.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>

namespace {

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "bench_unit_records";
    static char *argv[] = {name, nullptr};
    static QCoreApplication a(argc, argv);
    return a;
}

double cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void records(benchmark::State &state, bool pty)
{
    app();
    setenv("VELOX_EMULATOR", VELOX_EMULATOR_PATH, 0);
    comm_init();
    std::vector<std::string> args = {"--flood"};
    if (pty)
        args.insert(args.begin(), "--pty");
    else
        args.insert(args.begin(), {"--tcp", "0"});
    velox_test::EmulatorProcess emu(args);
    char conn[COMM_CONN_STRING_SIZE] = {};
    if (pty)
        comm_make_conn_string_serial_path(conn, emu.ptyPath().c_str(), 115200, 8, 0, 0, 0);
    else
        comm_make_conn_string_net(conn, "127.0.0.1", uint16_t(emu.port()), 3000);
    auto device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
    auto m40 = std::make_shared<M40Protocol>();
    long received = 0;
    QObject::connect(m40.get(), &M40Protocol::spectrumData, [&](std::shared_ptr<M40_spect16d>) { ++received; });
    if (!emu.ok() || !device->connect(QString::fromLatin1(conn))) {
        state.SkipWithError("no emulator link");
        return;
    }
    while (device->type() == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    device->registerProtocol(m40);
    while (received < 50) // warm up
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);

    long done = 0;
    const double cpu0 = cpu_seconds();
    const long start = received;
    for (auto _ : state) {
        while (received - start <= done)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        ++done;
    }
    const double cpu = cpu_seconds() - cpu0;
    state.SetItemsProcessed(done);
    state.SetBytesProcessed(done * int64_t(sizeof(M40_spect16d)));
    state.counters["cpu_us_per_record"] = benchmark::Counter(done ? cpu / double(done) * 1e6 : 0.0);
    device.reset();
}

void BM_RecordsOverTcp(benchmark::State &state) { records(state, false); }
void BM_RecordsOverPty(benchmark::State &state) { records(state, true); }

} // namespace

BENCHMARK(BM_RecordsOverTcp)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordsOverPty)->Iterations(20000)->UseRealTime()->Unit(benchmark::kMicrosecond);
