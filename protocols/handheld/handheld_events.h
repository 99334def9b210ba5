#pragma once
// Event decoders and the event router of the handheld family.
//
// Decoders run on the connection's reader thread: each takes its payload out
// of the frame and posts it to the device object (the user pointer) in an
// MXXDeviceEvent. Scalars travel as a QStringList {name, decimal number},
// records as a shared pointer to a copy, spectra as a shared pointer to a
// Spectrum. On the GUI thread the model's receiveData hands each payload to
// handheld_receive, which emits the matching signal.
//
// On-the-fly assay results (event 10017) are the assay-results record with
// 1000 added to its first u16; the router takes the mark off again before it
// emits them, so receivers see the record as the device sent it.

#include "analysis/spectrum.h"
#include "mxx/mxx_event_gen.h"
#include "protocols/handheld/handheld_records.h"

#include <QByteArray>
#include <QMetaType>
#include <QStringList>
#include <QVariant>

#include <memory>

enum {
    HANDHELD_ONFLY_ASSAY_EVENT = 10017,
    HANDHELD_ONFLY_MARK = 1000
};

// Where a model's spectrum event keeps its two floats (payload offsets).
struct handheld_spectrum_floats {
    int dose;
    int dr_sum;
};
inline constexpr handheld_spectrum_floats HANDHELD_DOSE_AT_28 = {28, 14}; // M30, M52
inline constexpr handheld_spectrum_floats HANDHELD_DOSE_AT_14 = {14, 28}; // M34, M36, M56

// The Spectrum type of a device spectrum kind; 0 (left unset) for an
// unknown kind.
unsigned handheld_spectrum_type(unsigned kind);

// A spectrum event's payload (size bytes, at least the head) as a
// std::shared_ptr<Spectrum> in a QVariant. The counts are read as far as the
// channel count says, at most 1024 and no further than the payload goes.
QVariant handheld_build_spectrum(const unsigned char *data, int size, handheld_spectrum_floats floats);

QVariant M30_build_spectrum(const unsigned char *data, int size);
QVariant M52_build_spectrum(const unsigned char *data, int size);

// Registers std::shared_ptr<T> under its own name and under the name the
// family's signals and payloads are spelled with (tr1_name).
template <typename T> void handheld_register(const char *tr1_name)
{
    qRegisterMetaType<std::shared_ptr<T>>();
    qRegisterMetaType<std::shared_ptr<T>>(tr1_name);
}

// As above, with the family's name spelled from the model's prefix and the
// record's name ("M30", "status": "std::tr1::shared_ptr<M30_status>").
template <typename T> void handheld_register(const char *model, const char *record)
{
    handheld_register<T>((QByteArray("std::tr1::shared_ptr<") + model + '_' + record + '>').constData());
}

// Registers the nine record pointers of a member of M30's design (R names
// its records, as for handheld_receive) under their own names and the
// family's names spelled with the model's prefix (model: "M30", "M52"), and
// the Spectrum types.
template <typename R> void handheld_register_metatypes(const char *model)
{
    handheld_register<typename R::spectrum>(model, "spectrum_data");
    handheld_register<typename R::keyboard>(model, "keyboard_data");
    handheld_register<typename R::total>(model, "total_data");
    handheld_register<typename R::pulse>(model, "pulse_data");
    handheld_register<typename R::status>(model, "status");
    handheld_register<typename R::progress>(model, "progress_indication");
    handheld_register<typename R::assay>(model, "assay_results");
    handheld_register<typename R::identify>(model, "identify_results");
    handheld_register<typename R::message>(model, "message_event");
    Spectrum::registerMetaTypes();
}

// A record decoder: the record as the row's size policy takes it, marked
// when it is the on-the-fly assay event.
template <typename T, unsigned ID> int handheld_post_record(const MXX_event_def &ev, const MXX_frame *frame, void *user)
{
    auto record = std::make_shared<T>();
    if (!user || !MXX_take_record(ev, frame, *record))
        return 0;
    if constexpr (ID == HANDHELD_ONFLY_ASSAY_EVENT)
        record->first = uint16_t(record->first + HANDHELD_ONFLY_MARK);
    MXX_post_payload(user, ev.device_type, QVariant::fromValue(record));
    return 0;
}

// Row macros of the handheld tables (use as MXX_EVENT_RECORD etc. inside
// namespace detail; the other kinds are mxx's own).
#define HANDHELD_EVENT_RECORD_DEFINE(NAME, ID, RECORD, TYPE, POLICY)                                              \
    int NAME(int, MXX_connection *, const MXX_frame *frame, void *user)                                           \
    {                                                                                                             \
        static constexpr MXX_event_def ev{#NAME, uint16_t(ID), int32_t(sizeof(RECORD)), TYPE, POLICY,             \
                                          MXX_EV_RECORD};                                                         \
        return handheld_post_record<RECORD, ID>(ev, frame, user);                                                 \
    }
#define HANDHELD_EVENT_DECLARE(NAME, ...) int NAME(int, MXX_connection *, const MXX_frame *, void *);

// A spectrum to the signal of its type (the six spectrum signals of M30's
// design); another type emits nothing.
template <typename P> void handheld_emit_spectrum(P &p, const std::shared_ptr<Spectrum> &s)
{
    switch (s ? s->type() : 0) {
    case 1: emit p.spectrumData(s); break;
    case 3: emit p.assaySpectrumData(s); break;
    case 6: emit p.identSpectrumData(s); break;
    case 4: emit p.csStabSpectrumData(s); break;
    case 2: emit p.accumulatedSpectrumData(s); break;
    case 5: emit p.bgCalibSpectrumData(s); break;
    default: break;
    }
}

// The router: the signals a payload of one of the model's kinds raises. R
// names the model's records (keyboard, total, pulse, status, progress,
// message, assay, identify). Returns false for a payload of another kind.
template <typename R, typename P> bool handheld_receive(P &p, QVariant &data)
{
    if (data.userType() == QMetaType::QStringList) {
        const QStringList list = data.toStringList();
        const QString name = list.value(0);
        const int value = int(list.value(1).toUInt());
        auto is = [&](const char *n) { return name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0; };
        if (is("alarms"))
            emit p.alarmData(value);
        if (is("gamma_20hz"))
            emit p.total20HzData(value);
        if (is("light_sensor"))
            emit p.lightSensorMonoData(value);
        if (is("cs_stab_results"))
            emit p.csStabResultsData(value);
        if (is("bt_manager"))
            emit p.btManagerData(value);
        if (is("connman"))
            emit p.connmanData(value);
        return true;
    }
    const int type = data.userType();
    if (type == qMetaTypeId<std::shared_ptr<typename R::total>>()) {
        emit p.totalData(data.value<std::shared_ptr<typename R::total>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<Spectrum>>()) {
        handheld_emit_spectrum(p, data.value<std::shared_ptr<Spectrum>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::keyboard>>()) {
        emit p.keyboardData(data.value<std::shared_ptr<typename R::keyboard>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::pulse>>()) {
        emit p.pulseData(data.value<std::shared_ptr<typename R::pulse>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::status>>()) {
        emit p.statusData(data.value<std::shared_ptr<typename R::status>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::progress>>()) {
        emit p.progressData(data.value<std::shared_ptr<typename R::progress>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::message>>()) {
        emit p.messageData(data.value<std::shared_ptr<typename R::message>>());
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::assay>>()) {
        auto a = data.value<std::shared_ptr<typename R::assay>>();
        if (!a)
            return true;
        if (a->first < HANDHELD_ONFLY_MARK) {
            emit p.assayResultsData(a);
        } else {
            a->first = uint16_t(a->first - HANDHELD_ONFLY_MARK);
            emit p.onflyAssayResultsData(a);
        }
        return true;
    }
    if (type == qMetaTypeId<std::shared_ptr<typename R::identify>>()) {
        emit p.identifyResultsData(data.value<std::shared_ptr<typename R::identify>>());
        return true;
    }
    return false;
}
