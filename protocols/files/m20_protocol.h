#pragma once
// The log instrument M20 (device type 5) for the Qt layer: each method one
// command with wait 1, true when it returned 0; live records (event 9302)
// as spectrumData on the device object's thread.

#include "mxx/mxx_comm.h"
#include "mxx/protocol.h"
#include "protocols/files/m20_records.h"

#include <QMetaType>
#include <QString>

#include <memory>

Q_DECLARE_METATYPE(std::shared_ptr<M20_live_meas_data>)

class M20Protocol : public Protocol
{
    Q_OBJECT
public:
    M20Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M20; }

    bool getStatus(M20_status &status);
    bool getParams(M20_params &params);
    bool setParams(M20_params &params);
    bool getMeasLogEntryList(int a, M20_entry_table_rec *table);
    bool getMeasLogEntry(int n, M20_meas_log_entry *entry);
    bool getNoteInfo(int a, int &info);
    bool getNote(int a, void *dst, int b, int c, int *got);
    bool deleteEntry(int n);
    bool clearLogs();
    bool measure(int &value);
    bool sendEvent(int event);
    bool setState(int state);
    bool getState(int *state);
    bool setModelRev(int revision);
    bool getModelRev(int *revision);
    // Memory in use and the 2044-byte usage map.
    bool getMemoryUsage(unsigned int &used, unsigned char *map);
    bool writeFile(const QString &name, int mode, void *data, int len);
    bool readFile(const QString &name, void *dst, int offset, int length, int *got);

    // Not a slot of its own: the base's slot reaches it.
    bool receiveData(QVariant &data) override;

signals:
    void spectrumData(std::shared_ptr<M20_live_meas_data> spectrum);
};

namespace detail {
int M20EventSpect(int id, MXX_connection *conn, const MXX_frame *frame, void *user);
}
