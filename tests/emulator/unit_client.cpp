// velox-unit-client: connects to a spectrometer unit or radio modem through
// MXXDevice and prints what it decodes, one line per record. A stand-in for
// the main window when trying the link against the emulator.
//
//   velox-unit-client CONNECTION-STRING [--count N]
//   e.g. velox-unit-client NETW/127.0.0.1/47110/3000

#include "comm/comm.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"

#include <QCoreApplication>
#include <QDateTime>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The sum is kept in 32 bits, since 1024 channels of up to 65535 each overflow 16 bits.
uint32_t total(const le_u16 *counts)
{
    uint32_t t = 0;
    for (int ch = 0; ch < 1024; ++ch)
        t += counts[ch];
    return t;
}

// Prints the fields both record types share without a newline, so the caller adds its own detector
// figures on the same line; a nonzero dose unit prints nSv/hr, zero nGy/hr.
template <typename R> void printHeader(const char *what, const R &r)
{
    std::printf("%s id=%u group=%u %04u-%02u-%02u %02u:%02u:%02u gps=%u lat=%.6f lon=%.6f alt=%.1f dose=%.1f %s "
                "logging=%u",
                what, r.record_id.get(), r.group_id.get(), unsigned(r.year.get()), r.month, r.day, r.hour, r.minute,
                r.second, r.gps_status, r.latitude.get(), r.longitude.get(), double(r.altitude.get()),
                double(r.dose_rate.get()), r.dose_rate_unit.get() ? "nSv/hr" : "nGy/hr", r.logging);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // A first argument starting with a dash is treated as an option, not a connection string.
    if (argc < 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: velox-unit-client CONNECTION-STRING [--count N]\n");
        return 2;
    }
    // -1 means run until disconnected; --count is read only as the second and third argument, and
    // zero or less also leaves the run unlimited.
    long count = -1;
    if (argc >= 4 && std::strcmp(argv[2], "--count") == 0)
        count = std::strtol(argv[3], nullptr, 10);
    // Line-buffered so each record line reaches a pipe as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (comm_init() != 0) {
        std::fprintf(stderr, "velox-unit-client: the communication library did not start\n");
        return 1;
    }

    auto device = std::make_unique<MXXDevice>(MDD_probe, MDD_test_probe);
    auto m17 = std::make_shared<M17Protocol>();
    auto m40 = std::make_shared<M40Protocol>();
    auto m41 = std::make_shared<M41Protocol>();
    long seen = 0;
    // Quits once count records or air frames were printed; modem status lines are not counted.
    auto counted = [&] {
        if (count > 0 && ++seen >= count)
            app.quit();
    };

    // Protocols are registered only once the device reports its type, so only the protocol
    // matching a unit or a modem is added; queued, so the handler runs from the event loop.
    QObject::connect(device.get(), &MXXDevice::connected, &app, [&] {
        device->registerProtocol(m17);
        if (MXX_is_unit_type(device->type()))
            device->registerProtocol(m40);
        if (MXX_is_modem_type(device->type()))
            device->registerProtocol(m41);
        QDateTime clock;
        m17->getTime(clock);
        std::printf("identified type=%d serial=%s firmware=%s clock=%s\n", device->type(),
                    qPrintable(m17->getSerial()), qPrintable(m17->getFWVersion()),
                    qPrintable(clock.toString(Qt::ISODate)));
    }, Qt::QueuedConnection);
    QObject::connect(device.get(), &MXXDevice::connectionError, &app, [&] {
        std::printf("connection error\n");
        app.exit(1);
    }, Qt::QueuedConnection);
    QObject::connect(device.get(), &MXXDevice::disconnected, &app, [&] {
        std::printf("disconnected\n");
        app.quit();
    }, Qt::QueuedConnection);
    QObject::connect(m40.get(), &M40Protocol::spectrumData, &app, [&](std::shared_ptr<M40_spect16d> r) {
        printHeader("record", *r);
        std::printf(" det1 total=%u live=%ums det2 total=%u live=%ums\n", total(r->det[0].counts),
                    r->det[0].live_time_ms.get(), total(r->det[1].counts), r->det[1].live_time_ms.get());
        counted();
    });
    QObject::connect(m41.get(), &M41Protocol::statusData, &app, [&](std::shared_ptr<M41_status> s) {
        std::printf("modem online=%u rssi=%d lqi=%u channel=%u\n", s->online, s->rssi, s->lqi, s->last_channel);
    });
    QObject::connect(m41.get(), &M41Protocol::frameData, &app, [&](std::shared_ptr<M41_frame> f) {
        printHeader("airframe", *f);
        std::printf(" total=%u live=%ums\n", total(f->counts), f->live_time_ms.get());
        counted();
    });

    if (!device->connect(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "velox-unit-client: cannot connect to %s\n", argv[1]);
        return 1;
    }
    // The device is destroyed before the communication library is shut down.
    const int rc = app.exec();
    device.reset();
    comm_shut();
    return rc;
}
