#pragma once
// What the protocol classes of M36 and M56 (one design under two prefixes)
// declare: the meta-types of their records and their 14 signals, emitted on
// the device object's thread in this order.

#include "mxx/protocol.h"
#include "protocols/handheld/m36_records.h"
#include "protocols/handheld/member_events.h"

#include <QString>

#include <memory>

#define M3656_DECLARE_METATYPES(P)                                                                                \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_spectrum_data>)                                                        \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_total_data>)                                                           \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_pulse_data>)                                                           \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_status_data>)                                                          \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_progress_indication>)                                                  \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_connman_data>)                                                         \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_assay_results>)                                                        \
    Q_DECLARE_METATYPE(std::shared_ptr<P##_identify_results>)

#define M3656_SIGNALS(P)                                                                                          \
    HANDHELD_SPECTRUM_SIGNALS                                                                                     \
    void totalData(std::shared_ptr<P##_total_data> total);                                                        \
    void pulseData(std::shared_ptr<P##_pulse_data> pulseData);                                                    \
    void statusData(std::shared_ptr<P##_status_data> statusData);                                                 \
    void connmanData(std::shared_ptr<P##_connman_data> connmanData);                                              \
    void progressData(std::shared_ptr<P##_progress_indication> prog);                                             \
    void assayResultsData(std::shared_ptr<P##_assay_results> assay);                                              \
    void identifyResultsData(std::shared_ptr<P##_identify_results> identify);                                     \
    void csStabResultsData(int status);
