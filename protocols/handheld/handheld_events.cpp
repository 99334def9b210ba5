/*
 * Turns a handheld spectrum event payload into a shared Spectrum inside a QVariant. The channel
 * counts follow the fixed head. Times, sequence, FWHM and the scalar totals are read little-endian
 * at the fixed offsets below. The model-specific float offsets come from the
 * handheld_spectrum_floats argument, and the device kind is mapped to a Spectrum type. The M30 and
 * M52 entry points both pass the dose-at-28 layout.
 */
#include "protocols/handheld/handheld_events.h"

#include "mxx/mxx_le.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// Payload offsets of the spectrum event.
enum {
    kKind = 0,
    kChannels = 2,
    kFwhm = 6,
    kSequence = 8,
    kGeiger = 20,
    kNeutrons = 24,
    kCsCalibStatus = 44,
    kCsCalibResult = 48,
    kActSample = 52,
    kTotalSample = 56,
    kFinished = 104,
    kClockTime = 108,
    kLiveTime = 116,
    // u16 at 124 and 125, so with the 2-byte kind in front the head ends at 126, which is
    // HANDHELD_SPECTRUM_HEAD.
    kTotal = 124
};

int32_t i32At(const unsigned char *d, int offset) { return int32_t(mxx_le::get_u32(d + offset)); }
// Reinterprets the raw u32 bits as a float through memcpy, which avoids pointer type-punning.
float f32At(const unsigned char *d, int offset)
{
    const uint32_t v = mxx_le::get_u32(d + offset);
    float f;
    std::memcpy(&f, &v, 4);
    return f;
}

} // namespace

// For example, kind 2 gives type 4, which handheld_emit_spectrum sends to csStabSpectrumData, and
// kind 4 gives type 2, which goes to accumulatedSpectrumData.
unsigned handheld_spectrum_type(unsigned kind)
{
    switch (kind) {
    case 1: return 1;
    case 2: return 4;
    case 3: return 3;
    case 4: return 2;
    case 5: return 5;
    case 6: return 6;
    default: return 0;
    }
}

QVariant handheld_build_spectrum(const unsigned char *data, int size, handheld_spectrum_floats floats)
{
    if (!data || size < HANDHELD_SPECTRUM_HEAD)
        return QVariant();
    const uint32_t claimed = mxx_le::get_u32(data + kChannels);
    // Integer division drops a partial count. Size 4126 gives 1000 counts, so with a claimed 1024
    // only 1000 are read; size 136 gives 2.
    const uint32_t arrived = uint32_t(size - HANDHELD_SPECTRUM_HEAD) / 4u;
    const int n = int(std::min({claimed, arrived, uint32_t(HANDHELD_SPECTRUM_CHANNELS)}));
    QVector<int> counts;
    counts.reserve(n);
    for (int i = 0; i < n; ++i)
        counts.append(i32At(data, HANDHELD_SPECTRUM_HEAD + 4 * i));

    auto s = std::make_shared<Spectrum>(counts, mxx_le::get_u64(data + kLiveTime), mxx_le::get_u64(data + kClockTime),
                                        mxx_le::get_u16(data + kTotal), mxx_le::get_u16(data + kSequence),
                                        float(mxx_le::get_u16(data + kFwhm) / 100.0));
    const unsigned type = handheld_spectrum_type(mxx_le::get_u16(data + kKind));
    // Type 0 leaves the type Spectrum was constructed with.
    if (type != 0)
        s->setType(type);
    s->setDose(f32At(data, floats.dose));
    s->setNeutronsTotal(i32At(data, kNeutrons));
    s->setGeigerTotal(i32At(data, kGeiger));
    s->setDRSum(f32At(data, floats.dr_sum));
    s->setCsCalibStatus(i32At(data, kCsCalibStatus));
    s->setCsCalibResult(i32At(data, kCsCalibResult));
    s->setActSample(i32At(data, kActSample));
    s->setTotalSample(i32At(data, kTotalSample));
    s->setFinished(i32At(data, kFinished));
    // Made on the reader thread, used and freed on the GUI thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        s->moveToThread(app->thread());
    return QVariant::fromValue(s);
}

QVariant M30_build_spectrum(const unsigned char *data, int size)
{
    return handheld_build_spectrum(data, size, HANDHELD_DOSE_AT_28);
}

QVariant M52_build_spectrum(const unsigned char *data, int size)
{
    return handheld_build_spectrum(data, size, HANDHELD_DOSE_AT_28);
}
