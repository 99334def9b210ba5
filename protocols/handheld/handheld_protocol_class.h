/*
 * Macros that stamp out, for a model prefix M, the declarations a protocol class of this family
 * repeats. HANDHELD_DECLARE_METATYPES is the compile-time half: it makes the nine record pointer
 * types usable in QVariant and qMetaTypeId, and gives the alias struct that handheld_receive takes
 * as R. HANDHELD_REGISTER_METATYPES is the run-time half and must run before any queued signal
 * carries these pointers. HANDHELD_SIGNALS supplies the signal names that handheld_receive and
 * handheld_emit_spectrum emit, so a class missing one of them fails to compile where the router is
 * instantiated. The M argument is pasted and stringized as written, so it must be the bare prefix
 * token such as M30.
 */
#pragma once
// What every handheld protocol class of M30's design declares, by model
// prefix: the meta-types of its records, the record list its router reads,
// and its 21 signals (emitted by receiveData on the device object's thread,
// in this order).

#include "analysis/spectrum.h"
#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/handheld/handheld_events.h"

#include <QMetaType>
#include <QString>

#include <memory>

// Q_DECLARE_METATYPE specializes a Qt template, so this must expand at global namespace after the
// M_ record types are declared. The alias struct names only the eight records the router reads.
// Spectra are matched through std::shared_ptr<Spectrum> instead, and both assay signals share the
// one assay type, told apart by the 1000 mark.
#define HANDHELD_DECLARE_METATYPES(M)                                                                             \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_spectrum_data>)                                                        \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_keyboard_data>)                                                        \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_total_data>)                                                           \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_pulse_data>)                                                           \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_status>)                                                               \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_progress_indication>)                                                  \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_assay_results>)                                                        \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_identify_results>)                                                     \
    Q_DECLARE_METATYPE(std::shared_ptr<M##_message_event>)                                                        \
    struct M##_event_records {                                                                                    \
        using keyboard = M##_keyboard_data;                                                                       \
        using total = M##_total_data;                                                                             \
        using pulse = M##_pulse_data;                                                                             \
        using status = M##_status;                                                                                \
        using progress = M##_progress_indication;                                                                 \
        using message = M##_message_event;                                                                        \
        using assay = M##_assay_results;                                                                          \
        using identify = M##_identify_results;                                                                    \
    };

// Registers the nine record pointers under their own and their family names.
#define HANDHELD_REGISTER_METATYPES(M)                                                                            \
    handheld_register<M##_spectrum_data>("std::tr1::shared_ptr<" #M "_spectrum_data>");                          \
    handheld_register<M##_keyboard_data>("std::tr1::shared_ptr<" #M "_keyboard_data>");                          \
    handheld_register<M##_total_data>("std::tr1::shared_ptr<" #M "_total_data>");                                \
    handheld_register<M##_pulse_data>("std::tr1::shared_ptr<" #M "_pulse_data>");                                \
    handheld_register<M##_status>("std::tr1::shared_ptr<" #M "_status>");                                        \
    handheld_register<M##_progress_indication>("std::tr1::shared_ptr<" #M "_progress_indication>");              \
    handheld_register<M##_assay_results>("std::tr1::shared_ptr<" #M "_assay_results>");                          \
    handheld_register<M##_identify_results>("std::tr1::shared_ptr<" #M "_identify_results>");                    \
    handheld_register<M##_message_event>("std::tr1::shared_ptr<" #M "_message_event>");                          \
    Spectrum::registerMetaTypes();

// Parameter types must stay the exact shared_ptr types registered above, or queued delivery across
// threads cannot copy them. The int signals carry the QStringList payload's number, parsed as
// unsigned and then cast to int. onflyAssayResultsData receives the record after the router has
// subtracted the mark.
#define HANDHELD_SIGNALS(M)                                                                                       \
    HANDHELD_SPECTRUM_SIGNALS                                                                                     \
    void keyboardData(std::shared_ptr<M##_keyboard_data> key);                                                    \
    void totalData(std::shared_ptr<M##_total_data> total);                                                        \
    void total20HzData(int total20Hz);                                                                            \
    void pulseData(std::shared_ptr<M##_pulse_data> pulseData);                                                    \
    void statusData(std::shared_ptr<M##_status> statusData);                                                      \
    void connmanData(int eventNo);                                                                                \
    void lightSensorMonoData(int monochromatic);                                                                  \
    void alarmData(int alarm);                                                                                    \
    void progressData(std::shared_ptr<M##_progress_indication> prog);                                             \
    void assayResultsData(std::shared_ptr<M##_assay_results> assay);                                              \
    void onflyAssayResultsData(std::shared_ptr<M##_assay_results> assay);                                         \
    void identifyResultsData(std::shared_ptr<M##_identify_results> identify);                                     \
    void csStabResultsData(int status);                                                                           \
    void messageData(std::shared_ptr<M##_message_event> message);                                                 \
    void btManagerData(int eventNo);
