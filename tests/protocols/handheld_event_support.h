#pragma once
// Helpers for the handheld event tests: event frames built from byte lists,
// the payloads the decoders post to a device object, and the signals a
// protocol emits.

#include "mxx/mxx_device.h"
#include "protocols/mdd_comm.h"
#include "mxx/mxx_device_event.h"
#include "mxx/mxx_frame.h"
#include "tests/support/device_event_catcher.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace handheld_test {

using Bytes = std::vector<unsigned char>;

// A payload of n bytes, all zero, filled by the put helpers.
struct Payload {
    Bytes b;
    explicit Payload(size_t n, unsigned char fill = 0) : b(n, fill) {}
    Payload &u16(size_t at, unsigned v)
    {
        b.at(at) = uint8_t(v), b.at(at + 1) = uint8_t(v >> 8);
        return *this;
    }
    Payload &u32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
        return *this;
    }
    Payload &u64(size_t at, uint64_t v) { return u32(at, uint32_t(v)).u32(at + 4, uint32_t(v >> 32)); }
    Payload &f32(size_t at, float f)
    {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        return u32(at, v);
    }
};

// Counting bytes 1, 2, 3 ... (wrapping at 256).
inline Bytes counting(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(i + 1);
    return b;
}

using Catcher = velox_test::DeviceEventCatcher;

// What a decoder posted: device types and payloads.
struct Posted {
    std::vector<int> types;
    std::vector<QVariant> payloads;
};

// Runs a decoder on a frame with this id and data; the payloads it posted.
template <typename Decoder> Posted decode(Decoder decoder, unsigned id, const Bytes &data)
{
    static MXXDevice *device = new MXXDevice(MDD_probe, MDD_test_probe); // lives as long as the test program
    Catcher catcher;
    device->installEventFilter(&catcher);
    auto frame = std::make_unique<MXX_frame>();
    EXPECT_GT(MXX_frame_build(frame->raw, int(sizeof frame->raw), id, 0, 0, data.data(), int(data.size())), 0);
    EXPECT_EQ(decoder(1, nullptr, frame.get(), device), 0);
    QCoreApplication::sendPostedEvents(device, MXXDeviceEvent::Type);
    device->removeEventFilter(&catcher);
    return {catcher.types, catcher.payloads};
}

// A spy on every signal of an object, by signal name.
class AllSignals
{
public:
    explicit AllSignals(QObject *o)
    {
        const QMetaObject *m = o->metaObject();
        for (int i = 0; i < m->methodCount(); ++i) {
            const QMetaMethod method = m->method(i);
            if (method.methodType() != QMetaMethod::Signal || method.name() == "destroyed" ||
                method.name() == "objectNameChanged")
                continue;
            const QByteArray signature = "2" + method.methodSignature();
            m_spies[method.name().toStdString()] = std::make_unique<QSignalSpy>(o, signature.constData());
        }
    }
    // The names of the signals emitted so far, each as often as it was.
    std::vector<std::string> fired() const
    {
        std::vector<std::string> names;
        for (const auto &[name, spy] : m_spies)
            for (int i = 0; i < spy->count(); ++i)
                names.push_back(name);
        return names;
    }
    QSignalSpy &operator[](const std::string &name) { return *m_spies.at(name); }
    size_t count() const { return m_spies.size(); }

private:
    std::map<std::string, std::unique_ptr<QSignalSpy>> m_spies;
};

} // namespace handheld_test
