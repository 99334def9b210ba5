/*
 * Turns the members' spectrum event bytes into a QVariant holding a shared Spectrum. Each builder
 * decodes into a local handheld_spectrum with its model's decoder and gives the result code to
 * posted. posted builds the Spectrum only when the decode succeeded.
 */
#include "protocols/handheld/member_events.h"

#include "protocols/handheld/member_spectrum.h"
#include "protocols/handheld/member_spectrum_qt.h"

#include <QCoreApplication>

namespace {

QVariant posted(int rc, const handheld_spectrum &decoded)
{
    // Any nonzero code, such as HANDHELD_SPECTRUM_SHORT, yields an invalid QVariant and no
    // Spectrum is built.
    if (rc != 0)
        return QVariant();
    // The result is used as a pointer to a QObject. Without an application instance it stays on
    // the thread that built it.
    auto s = handheld_make_spectrum(decoded);
    // Made on the reader thread, used and freed on the GUI thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        s->moveToThread(app->thread());
    return QVariant::fromValue(s);
}

} // namespace

QVariant M34_spectrum_builder(const unsigned char *data, int size)
{
    handheld_spectrum s;
    return posted(M34_spectrum_decode(data, size, &s), s);
}

QVariant M36_spectrum_builder(const unsigned char *data, int size)
{
    handheld_spectrum s;
    return posted(M36_spectrum_decode(data, size, &s), s);
}

QVariant M56_spectrum_builder(const unsigned char *data, int size)
{
    handheld_spectrum s;
    return posted(M56_spectrum_decode(data, size, &s), s);
}

QVariant M28_spectrum_builder(const unsigned char *data, int size)
{
    handheld_spectrum s;
    // Both M28 builders run the same decoder, and only the event id differs: 10002 here and 10008
    // for the accumulated one.
    return posted(M28_spectrum_decode(data, size, 10002, &s), s);
}

QVariant M28_acc_spectrum_builder(const unsigned char *data, int size)
{
    handheld_spectrum s;
    return posted(M28_spectrum_decode(data, size, 10008, &s), s);
}
