// What a device sends after framing: identification replies and event
// records. The input's first two bytes pick the frame id (one of the ids
// the identification and the decoders look at, or any id), the rest is the
// frame's data. Every model's identification test reads the frame; the
// unit's and the radio modem's event decoders take it to the device object,
// which hands the records to its protocols.
#include "mxx/m40_protocol.h"
#include "mxx/m41_protocol.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_device.h"
#include "mxx/mxx_event_gen.h"
#include "mxx/mxx_frame.h"
#include "mxx/mxx_ident.h"

#include <QCoreApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

// The decoders as the protocols generate them from their tables.
namespace fuzz_decoders {
#define MXX_EVENT MXX_EVENT_DEFINE
#include "mxx/m40_cmds.def"
#define MXX_EVENT MXX_EVENT_DEFINE
#include "mxx/m41_cmds.def"
} // namespace fuzz_decoders

namespace {

const unsigned kIds[] = {9000, 9001, 9002, 9007, 8001, 8007, 8600};

struct World {
    World()
    {
        static int argc = 1;
        static char name[] = "fuzz_mxx_records";
        static char *argv[] = {name, nullptr};
        app.reset(new QCoreApplication(argc, argv));
        device.reset(new MXXDevice(MDD_probe, MDD_test_probe));
        device->registerProtocol(std::make_shared<M40Protocol>());
        device->registerProtocol(std::make_shared<M41Protocol>());
    }
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<MXXDevice> device;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World world;
    if (size < 2)
        return 0;
    const unsigned pick = data[0];
    const unsigned id = pick < 2 * (sizeof kIds / sizeof kIds[0]) ? kIds[pick / 2] : (pick << 8 | data[1]);
    const unsigned char *payload = data + 2;
    const int length = int(size - 2);

    static std::unique_ptr<MXX_frame> frame(new MXX_frame);
    if (MXX_frame_build(frame->raw, int(sizeof frame->raw), id & 0xffff, 0, 0, payload, length) < 0)
        return 0;
    if (MXX_frame_data_size(frame.get()) != length)
        std::abort();

    // Identification: every model's test, at each attempt.
    for (int attempt = 0; attempt < 6; ++attempt) {
        int type = -1;
        MDD_test_probe(-1, frame.get(), &type, attempt);
    }
    const int letter = MXX_serial_letter(frame.get());
    if (letter < -1 || letter > 255)
        std::abort();
    MXX_serial_is(frame.get(), "M40");

    // Event records into the device object and on to the protocols.
    fuzz_decoders::M40_event_spect(-1, nullptr, frame.get(), world.device.get());
    fuzz_decoders::M41_event_status(-1, nullptr, frame.get(), world.device.get());
    fuzz_decoders::M41_event_frame(-1, nullptr, frame.get(), world.device.get());
    QCoreApplication::sendPostedEvents();
    return 0;
}
