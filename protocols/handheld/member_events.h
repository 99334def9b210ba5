#pragma once
// The members' spectrum events as the Spectrum their decoders post (the
// builders their tables name), and what their protocol classes share:
// meta-type registration and the routing of scalars, spectra and records.

#include "analysis/spectrum.h"
#include "protocols/handheld/handheld_events.h"

#include <QStringList>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <utility>

// A std::shared_ptr<Spectrum> in a QVariant; invalid (nothing posted) when
// the data end before the counts.
QVariant M34_spectrum_builder(const unsigned char *data, int size);
QVariant M36_spectrum_builder(const unsigned char *data, int size);
QVariant M56_spectrum_builder(const unsigned char *data, int size);
QVariant M28_spectrum_builder(const unsigned char *data, int size);     // 10002: type 1
QVariant M28_acc_spectrum_builder(const unsigned char *data, int size); // 10008: type 2, accumulated total

// Emits through emitter(record) when the payload is a shared pointer to T.
template <typename T, typename F> bool member_take(const QVariant &data, F &&emitter)
{
    if (data.userType() != qMetaTypeId<std::shared_ptr<T>>())
        return false;
    emitter(data.value<std::shared_ptr<T>>());
    return true;
}

// A scalar payload {name, number}: calls on(i, value) for every name i of
// names it equals (case aside; no early exit). false for another payload.
template <typename F> bool member_scalar(const QVariant &data, std::initializer_list<const char *> names, F &&on)
{
    if (data.userType() != QMetaType::QStringList)
        return false;
    const QStringList list = data.toStringList();
    const QString name = list.value(0);
    const int value = int(list.value(1).toUInt());
    int i = 0;
    for (const char *n : names) {
        if (name.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            on(i, value);
        ++i;
    }
    return true;
}
