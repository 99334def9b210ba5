#pragma once
// A decoded member spectrum event as the Spectrum the protocol classes post.
// Header only: the command-set library stays below the analysis library;
// the classes, which link both, include it.

#include "analysis/spectrum.h"
#include "protocols/handheld/member_spectrum.h"

#include <memory>

inline std::shared_ptr<Spectrum> handheld_make_spectrum(const handheld_spectrum &s)
{
    const QVector<int> counts(s.counts.begin(), s.counts.end());
    auto spectrum = std::make_shared<Spectrum>(counts, s.live_time_ms, s.clock_time_ms, s.total, s.sequence, s.fwhm);
    if (s.type_set)
        spectrum->setType(s.type);
    if (s.has_acc_total)
        spectrum->setAccTotalCnt(s.acc_total);
    spectrum->setDose(s.dose);
    spectrum->setNeutronsTotal(s.neutrons_total);
    spectrum->setGeigerTotal(s.geiger_total);
    spectrum->setDRSum(s.dr_sum);
    spectrum->setCsCalibStatus(s.cs_calib_status);
    spectrum->setCsCalibResult(s.cs_calib_result);
    if (s.has_samples) {
        spectrum->setActSample(s.act_sample);
        spectrum->setTotalSample(s.total_samples);
        spectrum->setFinished(s.finished);
    }
    return spectrum;
}
