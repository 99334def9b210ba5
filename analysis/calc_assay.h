#pragma once
// The potassium, uranium and thorium assay of one spectrum against a method
// folder: "assay.txt" (labels, contents of the standards, energy windows,
// divisors and limits, one value per line) and the standard spectra "k.spc",
// "u.spc" and "th.spc".
#include "analysis/assay_spectrum.h"
#include "analysis/lsq.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// One record of the method file.
struct calibration_method
{
    QString firstLabel;
    QString secondLabel;
    float contents[6] = {};
    int integers[3] = {};
    float divisor = 0;
    float windowStarts[6] = {}; // keV
    float windowEnds[6] = {};   // keV
    float detectionLimit = 0;
    float partialLimit = 0;
};

class CalculateAssay : public QObject
{
    Q_OBJECT

public:
    // Records of the method file: 0 the base, 1 to 3 potassium, uranium and
    // thorium, 4 to 6 read and not used.
    static constexpr int kRecords = 7;
    static constexpr int kComponents = 3;

    CalculateAssay();
    ~CalculateAssay() override;

    void setPath(QString path);

    // Reads the method file and the three standard spectra and prepares the
    // fit. 0, or -1 after `error` told why.
    int loadCalibration();
    // Reads the method file into the records. 0, or -1 after `error`. A
    // number line that holds text other than a number reads as 0 and is
    // named by unreadableLinesText.
    int updateCalibFromFile(QString fileName);
    // Which lines of the method file last read hold no number where one
    // belongs, with the file and the first such text; empty when none.
    QString unreadableLinesText() const;
    // Reads a spectrum file: times, 1024 counts and the FWHM (above 99 it is
    // in hundredths of a percent). 0, or -1 after `error`.
    int loadSpetrumFromFile(QString fileName, std::shared_ptr<AssaySpectrum> spectrum);

    // Fits the spectrum's live and clock time and its first 1024 counts: the
    // result of lsq_calc_activity (0 on success).
    int analyze(AssaySpectrum *spectrum);
    // The sample record of the last analyze.
    sample_t results() const;

    const calibration_method &record(int i) const { return m_records[i]; }
    const lsq_params_t &params() const { return *m_params; }

signals:
    void error(QString error);

private:
    calibration_method m_records[kRecords];
    std::shared_ptr<AssaySpectrum> m_standards[kComponents];
    std::unique_ptr<sample_t> m_sample;
    std::unique_ptr<lsq_params_t> m_params;
    std::unique_ptr<lsq_spectrum_t> m_background;
    QString m_path;
    QString m_methodFile;
    QList<int> m_unreadable; // line numbers
    QString m_firstUnreadable;
};
