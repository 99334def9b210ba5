#include "app/measurement_log.h"

#include "analysis/log_folder.h"
#include "analysis/spectrum_file.h"
#include "base/utf8_bom.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QTextStream>

#include <charconv>
#include <cmath>


namespace {

constexpr int kChannels = 1024;

// A background file is 1024 short lines; anything far larger is not one.
constexpr qint64 kMaxBackgroundBytes = 1024 * 1024;

QString twoDigits(int v)
{
    return QString("%1").arg(v, 2, 10, QChar('0'));
}

QString dateField(int day, int month, int year)
{
    return QString("%1/%2/%3").arg(twoDigits(day), twoDigits(month)).arg(year, 4, 10, QChar('0'));
}

QString timeField(int hour, int minute, int second)
{
    return QString("%1:%2:%3").arg(twoDigits(hour), twoDigits(minute), twoDigits(second));
}

// The fields both writers share: ID, GroupID, Date, Time and Stabilized,
// each followed by the delimiter.
template <typename Record>
void leadingFields(QTextStream &out, const Record &r)
{
    const char d = LogFolder::kDelimiter;
    out << qint32(r.record_id.get()) << d << quint32(r.group_id.get()) << d
        << dateField(r.day, r.month, r.year.get()) << d << timeField(r.hour, r.minute, r.second)
        << d << int(r.stabilized) << d;
}

// A number of a log field as the C locale reads it; not a number gives 0.
double number(const QByteArray &field)
{
    bool ok = false;
    const double v = field.trimmed().toDouble(&ok);
    return ok && std::isfinite(v) ? v : 0.0;
}

// The shortest fixed-point text that reads back as the same float.
QString floatText(float value)
{
    char digits[64];
    const auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed);
    if (end.ec != std::errc())
        return QString::number(double(value), 'g', 9);
    return QString::fromLatin1(digits, int(end.ptr - digits));
}

// Whether an existing folder may take record `id` of a live log in dose-rate
// unit `unit`: it holds nothing but a live log (its log, background and
// spectrum files) headed with that unit, whose records all have lower ids.
// What cannot be read counts as taken.
bool takesRecord(const QString &folder, quint32 id, int unit)
{
    const QDir dir(folder);
    if (!QFileInfo(folder).isDir())
        return false;
    static const QRegularExpression spectrumName(
        QString("^(?:%1|%2)(\\d+)%3$")
            .arg(QRegularExpression::escape(LogFolder::kRecordPrefix),
                 QRegularExpression::escape(LogFolder::kUnitRecordPrefix),
                 QRegularExpression::escape(LogFolder::kSpectrumSuffix)));
    // Unsorted: a day of records is tens of thousands of files, and sorting
    // them would hold the first record of the group for no use.
    const QStringList entries = dir.entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QString &entry : entries) {
        // A leftover is a file: a folder of that name may hold anything.
        if (entry == LogFolder::kLogFile || entry == LogFolder::kBackgroundFile ||
            (LogFolder::isLeftover(entry) && QFileInfo(dir.filePath(entry)).isFile()))
            continue;
        const QRegularExpressionMatch m = spectrumName.match(entry);
        bool ok = false;
        const qulonglong fileId = m.hasMatch() ? m.captured(1).toULongLong(&ok) : 0;
        if (!ok || fileId >= id)
            return false;
    }
    QFile log(dir.filePath(LogFolder::kLogFile));
    if (!log.exists())
        return true;
    if (!QFileInfo(log).isFile() || !log.open(QIODevice::ReadOnly))
        return false;
    // A line read whole, or the last one cut short; false on damage (a line
    // longer than any of a log, which is not read into memory) or an error.
    QByteArray line;
    auto readLine = [&] {
        line = log.readLine(LogFolder::kMaxLineBytes);
        return line.endsWith('\n') || log.atEnd();
    };
    if (!readLine())
        return false;
    // A download's log, a log cut short in its header, or one whose lines
    // are in the other unit.
    if (!line.isEmpty() && line != MeasurementLog::header(unit).toLatin1())
        return false;
    while (!log.atEnd()) {
        if (!readLine())
            return false;
        bool ok = false;
        // Written as a signed 32-bit number.
        const qlonglong lineId = line.left(line.indexOf(LogFolder::kDelimiter)).trimmed().toLongLong(&ok);
        if (ok && quint32(lineId) >= id)
            return false;
    }
    return true;
}

// Whether a file ends with a line end; one that cannot be read counts as
// ending so.
bool endsWithLineEnd(const QString &path)
{
    QFile file(path);
    char last = '\n';
    if (file.open(QIODevice::ReadOnly) && file.size() > 0 && file.seek(file.size() - 1))
        file.getChar(&last);
    return last == '\n';
}

} // namespace

MeasurementLog::MeasurementLog() = default;

MeasurementLog::~MeasurementLog()
{
    close();
}

QString MeasurementLog::groupFolder(const QString &exportPath, quint32 group)
{
    return exportPath + "/" + LogFolder::groupFolderName(group);
}

QString MeasurementLog::logPath(const QString &exportPath, quint32 group)
{
    return groupFolder(exportPath, group) + "/" + LogFolder::kLogFile;
}

QString MeasurementLog::backgroundPath(const QString &exportPath, quint32 group)
{
    return groupFolder(exportPath, group) + "/" + LogFolder::kBackgroundFile;
}

QString MeasurementLog::unitSpectrumPath(const QString &exportPath, quint32 group, quint32 id)
{
    return groupFolder(exportPath, group) + "/" + unitSpectrumName(id);
}

QString MeasurementLog::modemSpectrumPath(const QString &exportPath, quint32 group, quint32 id)
{
    return groupFolder(exportPath, group) + "/" + modemSpectrumName(id);
}

QString MeasurementLog::unitSpectrumName(quint32 id)
{
    return LogFolder::recordFileName(LogFolder::kUnitRecordPrefix, id);
}

QString MeasurementLog::modemSpectrumName(quint32 id)
{
    return LogFolder::recordFileName(LogFolder::kRecordPrefix, id);
}

QString MeasurementLog::header(int doseRateUnit)
{
    const QStringList names = {"ID",        "GroupID",   "Date",        "Time",
                               "Stabilized", "Latitude", "Longitude",  "Altitude[m]",
                               QString("DoseRate[%1]").arg(unitName(doseRateUnit)),
                               "Bar. altitude"};
    return names.join(LogFolder::kDelimiter) + "\n";
}

QString MeasurementLog::unitName(int doseRateUnit)
{
    return doseRateUnit ? "nSv/hr" : "nGy/hr";
}

QString MeasurementLog::unitLine(const M40_spect16d &r)
{
    // Positions to 0.1 mm; altitudes with every digit of the unit's float,
    // so a reader that truncates them to whole metres gets the unit's metre.
    QString line;
    QTextStream out(&line);
    leadingFields(out, r);
    out << QString::number(r.latitude.get(), 'f', 9) << LogFolder::kDelimiter
        << QString::number(r.longitude.get(), 'f', 9) << LogFolder::kDelimiter
        << floatText(r.altitude.get()) << LogFolder::kDelimiter << r.dose_rate.get() << LogFolder::kDelimiter
        << floatText(r.bar_altitude.get()) << "\n";
    out.flush();
    return line;
}

QString MeasurementLog::modemLine(const M41_frame &f)
{
    QString line;
    QTextStream out(&line);
    leadingFields(out, f);
    out << QString::number(f.latitude.get(), 'f', 6) << LogFolder::kDelimiter
        << QString::number(f.longitude.get(), 'f', 6) << LogFolder::kDelimiter
        << QString("%1m").arg(double(f.altitude.get()), 0, 'f', 1) << LogFolder::kDelimiter
        << f.dose_rate.get() << LogFolder::kDelimiter << f.bar_altitude.get() << "\n";
    out.flush();
    return line;
}

QString MeasurementLog::downloadHeader()
{
    return QStringList({"ID", "GroupID", "Date", "Time", "Stabilized", "Latitude", "Longitude",
                        "Altitude", "DoseRate", "Bar. Altitude"})
               .join(LogFolder::kDelimiter) +
           "\n";
}

QString MeasurementLog::downloadLine(const M40_spect16d &r)
{
    return QStringList({QString::number(r.record_id.get()), QString::number(r.group_id.get()),
                        dateField(r.day, r.month, r.year.get()),
                        timeField(r.hour, r.minute, r.second), QString::number(r.stabilized),
                        QString::number(r.latitude.get(), 'f', 9),
                        QString::number(r.longitude.get(), 'f', 9),
                        QString::number(double(r.altitude.get()), 'f', 3),
                        QString::number(double(r.dose_rate.get()), 'f', 5),
                        QString::number(double(r.bar_altitude.get()), 'g', 6)})
               .join(LogFolder::kDelimiter) +
           "\n";
}

QByteArray MeasurementLog::downloadSpectrumText(const M40_spect16d &r, int detector)
{
    uint counts[kChannels];
    quint32 live = 0, clock = 0;
    float fwhm = 0;
    if (detector == 0 || detector == 1) {
        const M40_detector_block &d = r.det[detector];
        for (int c = 0; c < kChannels; ++c)
            counts[c] = d.counts[c].get();
        live = d.live_time_ms.get();
        clock = d.real_time_ms.get();
        fwhm = r.fwhm[detector].get();
    } else {
        for (int c = 0; c < kChannels; ++c)
            counts[c] = uint(r.det[0].counts[c].get()) + r.det[1].counts[c].get();
        live = r.det[0].live_time_ms.get() + r.det[1].live_time_ms.get();
        clock = r.det[0].real_time_ms.get() + r.det[1].real_time_ms.get();
        fwhm = (r.fwhm[0].get() + r.fwhm[1].get()) / 2.0f;
    }
    // Times as the signed integers the writer takes.
    SpectrumFileWriter w;
    w.addInteger(qint32(live));
    w.addInteger(qint32(clock));
    w.addCounts(counts, kChannels);
    w.addFwhm(fwhm, spc::kFwhmExportWhole);
    return w.bytes();
}

QByteArray MeasurementLog::spectrumText(const QVector<int> &counts, int count, qint64 liveTime,
                                        qint64 clockTime, float fwhm)
{
    SpectrumFileWriter w;
    w.addInteger(liveTime);
    w.addInteger(clockTime);
    w.addCounts(counts.constData(), std::min(count, int(counts.size())));
    w.addFwhm(fwhm, spc::kFwhmExport);
    return w.bytes();
}

QByteArray MeasurementLog::unitSpectrumText(const M40_spect16d &r)
{
    QVector<int> sum(kChannels);
    for (int c = 0; c < kChannels; ++c)
        sum[c] = int(r.det[0].counts[c].get()) + int(r.det[1].counts[c].get());
    const qint64 live = qint64(r.det[0].live_time_ms.get()) + r.det[1].live_time_ms.get();
    const qint64 clock = qint64(r.det[0].real_time_ms.get()) + r.det[1].real_time_ms.get();
    const float fwhm = (r.fwhm[0].get() + r.fwhm[1].get()) / 2.0f;
    return spectrumText(sum, kChannels, live, clock, fwhm);
}

QByteArray MeasurementLog::modemSpectrumText(const M41_frame &f)
{
    QVector<int> counts(kChannels);
    for (int c = 0; c < kChannels; ++c)
        counts[c] = f.counts[c].get();
    return spectrumText(counts, kChannels, f.live_time_ms.get(), f.real_time_ms.get(),
                        f.fwhm[0].get());
}

QByteArray MeasurementLog::backgroundText(const QVector<double> &bg)
{
    QString text;
    QTextStream out(&text);
    for (double v : bg)
        out << v << "\n";
    out.flush();
    return text.toLatin1();
}

int MeasurementLog::writeFile(const QString &path, const QByteArray &bytes)
{
    return writeWholeFile(path, bytes);
}

int MeasurementLog::writeNewFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text |
                   QIODevice::Unbuffered))
        return -1;
    if (file.write(bytes) == bytes.size())
        return 0;
    // A file cut short would pass for the record's.
    file.close();
    file.remove();
    return -1;
}

int MeasurementLog::saveSpect(const QString &path, const QVector<int> &counts, int count,
                              qint64 liveTime, qint64 clockTime, float fwhm)
{
    return writeFile(path, spectrumText(counts, count, liveTime, clockTime, fwhm));
}

int MeasurementLog::createBgFile(const QString &path, const QVector<double> &bg)
{
    return writeFile(path, backgroundText(bg));
}

void MeasurementLog::loadSpect(const QString &path, QList<int> &counts)
{
    SpectrumFileContent content;
    if (readSpectrumFile(path, kChannels, &content) != 0 || content.countLines < kChannels) {
        counts.clear();
        for (int i = 0; i < kChannels; ++i)
            counts.append(0);
        return;
    }
    counts.reserve(counts.size() + kChannels);
    for (int v : content.counts)
        counts.append(v);
}

bool MeasurementLog::readLine(const QByteArray &line, ReplayLine *out)
{
    *out = ReplayLine();
    const QList<QByteArray> fields = line.split(LogFolder::kDelimiter);
    const int n = fields.size();
    if (n < 8)
        return false;
    out->fields = n;
    out->id = quint32(qint32(fields[0].trimmed().toInt()));
    out->group = quint32(qint32(fields[1].trimmed().toInt()));
    out->latitude = number(fields[5]);
    out->longitude = number(fields[6]);
    QByteArray altitude = fields[7].trimmed();
    if (altitude.endsWith('m')) // the modem writer's "310.5m"
        altitude.chop(1);
    out->gpsAltitude = number(altitude);
    out->doseRate = n > 8 ? number(fields[8]) : 0.0;
    out->barAltitude = n > 9 ? number(fields[9]) : 0.0;
    return true;
}

bool MeasurementLog::loadBgFile(const QString &path, QVector<double> &bg)
{
    QFile file(path);
    // A named pipe in its place would hold the window: only a regular file.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    if (bg.isEmpty())
        bg = QVector<double>(kChannels, 0.0);
    // What the file holds, up to the limit: reading the limit itself would
    // allocate it for every file.
    const qint64 size = std::min(file.size(), kMaxBackgroundBytes);
    QByteArray text = file.read(std::max<qint64>(size, 0));
    // A byte-order mark in front would make the first value unreadable.
    text.remove(0, utf8BomSize(text.constData(), text.size()));
    const QList<QByteArray> tokens = text.simplified().split(' ');
    // An empty file still reads one value (0).
    const int n = std::min(int(bg.size()), std::max(1, int(tokens.size())));
    for (int i = 0; i < n; ++i) {
        bool ok = false;
        const double v = i < tokens.size() ? tokens[i].toDouble(&ok) : 0.0;
        bg[i] = ok && std::isfinite(v) ? v : 0.0;
    }
    return true;
}

QString MeasurementLog::recordFolder(const QString &exportPath, quint32 group, quint32 id,
                                     int doseRateUnit, bool *beside, int *unitBefore)
{
    *beside = false;
    if (unitBefore)
        *unitBefore = -1;
    missingFolder.clear();
    const int unit = doseRateUnit ? 1 : 0; // as the header names it
    auto known = folders.find(group);
    // A folder removed (a stick pulled, perhaps put back empty) is looked at
    // again: a log still open there writes into a file nobody will see.
    if (known != folders.end() && known->checked &&
        (!QFileInfo(known->path).isDir() ||
         (known->path == logFolder && isOpen() && !QFileInfo::exists(fileName())))) {
        if (known->path == logFolder)
            closeFile();
        known->checked = false;
        if (known->claim)
            known->claim->release();
    }
    // Another export path between two logs: its folders are not these.
    if (known != folders.end() && !known->checked && known->root != exportPath) {
        folders.erase(known);
        known = folders.end();
    }
    const bool goesOn = known != folders.end() && id > known->lastId && known->unit == unit;
    if (goesOn) {
        // The run goes on; after a pause its folder is looked at again,
        // since it may have been moved away, or another running program
        // may write it now.
        bool ours = known->checked;
        if (!ours && known->claim) {
            // Gone with the stick: made again where it was, one level only.
            if (!QFileInfo(known->path).exists())
                QDir().mkdir(known->path);
            ours = known->claim->take(known->path) != LogFolder::FolderClaim::Taken &&
                   takesRecord(known->path, id, unit);
            if (!ours)
                known->claim->release();
        }
        if (ours) {
            // Beside or not, the run was told so when it began.
            known->checked = true;
            known->lastId = id;
            return known->path;
        }
    }
    // A new run: none of the folders of the group's earlier runs.
    const QStringList taken = known != folders.end() ? known->taken : QStringList();
    int n = 0;
    auto claim = std::make_shared<LogFolder::FolderClaim>();
    const QString path = LogFolder::claimGroupFolder(
        exportPath, group, LogFolder::kLiveKind,
        [&](const QString &folder) { return !taken.contains(folder) && takesRecord(folder, id, unit); },
        &n,
        claim.get());
    if (path.isEmpty()) {
        missingFolder = goesOn ? known->path : groupFolder(exportPath, group);
        return QString();
    }
    const int before = known != folders.end() && known->unit != unit ? known->unit : -1;
    GroupFolder &g = folders[group];
    g = GroupFolder{exportPath, path, id, unit, n, true, taken, claim};
    if (!g.taken.contains(path))
        g.taken.append(path);
    *beside = n > 1;
    if (unitBefore && *beside)
        *unitBefore = before;
    return path;
}

MeasurementLog::OpenResult MeasurementLog::open(const QString &exportPath, quint32 group,
                                                const QString &folder, int doseRateUnit,
                                                const QVector<double> *background)
{
    if (isOpen() && folder == logFolder)
        return Open;
    closeFile();

    openFailedPath.clear();
    openFailedReason.clear();
    if (exportPath.isEmpty())
        return firstFailure() ? NoExportPathReport : Failed;
    if (folder.isEmpty()) {
        // The folder could not be made (or taken) in the export path.
        openFailedPath = missingFolder.isEmpty() ? groupFolder(exportPath, group) : missingFolder;
        openFailedReason = LogFolder::whyNoFolderIn(exportPath, false);
        return firstFailure() ? FailedReport : Failed;
    }
    const QString path = folder + "/" + LogFolder::kLogFile;
    const bool ended = endsWithLineEnd(path);
    auto file = std::make_unique<QFile>(path);
    // Unbuffered: a line that cannot be written fails at once and is not
    // kept in a buffer to turn up later in the middle of the log.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                    QIODevice::Unbuffered)) {
        openFailedPath = path;
        openFailedReason = file->errorString();
        return firstFailure() ? FailedReport : Failed;
    }
    if (file->size() == 0)
        pending = header(doseRateUnit).toLatin1();
    else if (!ended)
        pending = "\n"; // the last line of an earlier run was cut short
    logFile = std::move(file);
    logGroup = group;
    logFolder = folder;
    if (!pending.isEmpty() && append(pending))
        pending.clear();
    if (background) {
        backgroundPending = folder + "/" + LogFolder::kBackgroundFile;
        backgroundBytes = backgroundText(*background);
        writeBackground();
    }
    return Open;
}

bool MeasurementLog::isOpen() const
{
    return logFile && logFile->isOpen();
}

QString MeasurementLog::fileName() const
{
    return logFile ? logFile->fileName() : QString();
}

bool MeasurementLog::write(const QString &line)
{
    lineStart = -1;
    if (!isOpen())
        return false;
    if (!backgroundPending.isEmpty())
        writeBackground();
    const qint64 start = logFile->size() + pending.size();
    if (!append(pending + line.toUtf8()))
        return false;
    pending.clear();
    lineStart = start;
    return true;
}

bool MeasurementLog::unwrite()
{
    const qint64 start = lineStart;
    lineStart = -1;
    if (!isOpen() || start < 0)
        return false;
    if (logFile->resize(start))
        return true;
    qDebug() << "measurement log: cannot cut back" << logFile->fileName();
    return false;
}

bool MeasurementLog::append(const QByteArray &bytes)
{
    bool cutBack = true;
    if (LogFolder::appendWhole(*logFile, bytes, &cutBack))
        return true;
    if (!cutBack)
        pending = "\n";
    return false;
}

void MeasurementLog::writeBackground()
{
    if (writeFile(backgroundPending, backgroundBytes) != 0) {
        qDebug() << "measurement log: cannot write" << backgroundPending;
        return;
    }
    backgroundPending.clear();
    backgroundBytes.clear();
}

void MeasurementLog::closeFile()
{
    if (logFile)
        logFile->close();
    logFile.reset();
    logFolder.clear();
    pending.clear();
    lineStart = -1;
    backgroundPending.clear();
    backgroundBytes.clear();
}

bool MeasurementLog::firstFailure()
{
    const bool first = !failureReported;
    failureReported = true;
    return first;
}

bool MeasurementLog::countRecord(bool saved)
{
    ++records;
    if (saved) {
        failureReported = false; // the next failure begins a new stretch
        return false;
    }
    ++unsaved;
    return firstFailure();
}

void MeasurementLog::close()
{
    closeFile();
    // A paused run's folder is taken again, and looked at, when it goes on.
    for (GroupFolder &g : folders) {
        g.checked = false;
        if (g.claim)
            g.claim->release();
    }
    failureReported = false;
    records = 0;
    unsaved = 0;
}

void MeasurementLog::newRun()
{
    close();
}
