#pragma once
// The log instrument M21 (device type 10) for the Qt layer: commands as for
// M20, its log entries, notes and auxiliary data as numbered device files
// read piecewise, and live records (event 9302) as spectrumData.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/files/m20_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M21_live_meas_data>)

class M21Protocol : public Protocol
{
    Q_OBJECT
public:
    enum FileType { Measurement = 0, Note = 1, Aux = 2, AuxData = 3 };

    M21Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M21; }

    bool getStatus(M21_status &status);
    bool getParams(M21_params &params);
    bool setParams(M21_params &params);
    bool getMeasLogEntryList(int a, M21_entry_table_rec *table);
    bool clearLogs();
    bool measure(int &value);
    bool sendEvent(int event);
    bool setState(int state);
    bool getState(int *state);
    bool setModelRev(int revision);
    bool getModelRev(int *revision);
    bool getMemoryUsage(unsigned int &used, unsigned char *map);
    // The 1060-byte screen image; true when it was read.
    // The 1060-byte screen into buf. Reversed result: true when the read
    // FAILED, false when it succeeded (callers rely on it).
    bool getScreen(unsigned char *buf);
    bool writeFile(const QString &name, int mode, unsigned char *data, int len);
    // count bytes of the file from offset into dst, in pieces of at most 450
    // bytes that never reach past count; *got (cleared first) the bytes read.
    // Stops at an empty piece (true) or a failed one (false).
    bool readFile(const QString &name, unsigned char *dst, int offset, int count, int *got);
    bool fileInfo(const QString &name, int &info);
    // The device file of a kind and number ("" for an unknown kind).
    static QString filename(FileType type, int n);
    // The 4063-byte entry of measurement file n; true only when whole.
    bool getMeasLogEntry(int n, M21_meas_log_entry &entry);
    // Deletes entry n's measurement, note and auxiliary files; true when
    // at least one went.
    bool deleteEntry(int n);

    // Not a slot of its own: the base's slot reaches it.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<M21_live_meas_data> spectrum);
};

namespace detail {
int M21EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
