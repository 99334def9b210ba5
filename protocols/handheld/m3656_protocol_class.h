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
    handheld_register<typename T::spectrum_data>(model, "spectrum_data");
    handheld_register<typename T::total_data>(model, "total_data");
    handheld_register<typename T::pulse_data>(model, "pulse_data");
    handheld_register<typename T::status>(model, "status_data");
    handheld_register<typename T::progress_indication>(model, "progress_indication");
    handheld_register<typename T::connman_data>(model, "connman_data");
    handheld_register<typename T::assay_results>(model, "assay_results");
    handheld_register<typename T::identify_results>(model, "identify_results");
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
