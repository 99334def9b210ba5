#pragma once
// What the protocol classes of M36 and M56 (one design under two prefixes)
// share, templated on the model's command traits (T, see M36Commands):
// registering the record types that travel in their signals, and routing the
// payloads of their event decoders to those signals.

#include "analysis/spectrum.h"
#include "protocols/handheld/handheld_events.h"
#include "protocols/handheld/member_events.h"

#include <QByteArray>
#include <QVariant>

// Registers the eight record pointers under their own names and under the
// family's names, spelled with the model's prefix (model: "M36" or "M56").
template <typename T> void m3656_register_metatypes(const char *model)
{
    const auto tr1 = [model](const char *record) {
        return QByteArray("std::tr1::shared_ptr<") + model + '_' + record + '>';
    };
    handheld_register<typename T::spectrum_data>(tr1("spectrum_data").constData());
    handheld_register<typename T::total_data>(tr1("total_data").constData());
    handheld_register<typename T::pulse_data>(tr1("pulse_data").constData());
    handheld_register<typename T::status>(tr1("status_data").constData());
    handheld_register<typename T::progress_indication>(tr1("progress_indication").constData());
    handheld_register<typename T::connman_data>(tr1("connman_data").constData());
    handheld_register<typename T::assay_results>(tr1("assay_results").constData());
    handheld_register<typename T::identify_results>(tr1("identify_results").constData());
    Spectrum::registerMetaTypes();
}

// Emits the signal of p (an M36Protocol or M56Protocol) that carries data;
// false for a payload that is not one of the pair's.
template <typename T, typename P> bool m3656_receive(P &p, QVariant &data)
{
    // Of the scalars only the Cs stabilisation results are this pair's.
    if (member_scalar(data, {"cs_stab_results"}, [&](int, int v) { emit p.csStabResultsData(v); }))
        return true;
    // Assay results have no on-the-fly kind here: every one is plain.
    return member_take<typename T::total_data>(data, [&](auto r) { emit p.totalData(r); }) ||
           member_take<Spectrum>(data, [&](auto s) { handheld_emit_spectrum(p, s); }) ||
           member_take<typename T::pulse_data>(data, [&](auto r) { emit p.pulseData(r); }) ||
           member_take<typename T::status>(data, [&](auto r) { emit p.statusData(r); }) ||
           member_take<typename T::progress_indication>(data, [&](auto r) { emit p.progressData(r); }) ||
           member_take<typename T::assay_results>(data, [&](auto r) { emit p.assayResultsData(r); }) ||
           member_take<typename T::identify_results>(data, [&](auto r) { emit p.identifyResultsData(r); }) ||
           member_take<typename T::connman_data>(data, [&](auto r) { emit p.connmanData(r); });
}
