/*
 * Wires M21 to the Qt layer as M20 does, but reaches log entries, notes and auxiliary data as
 * device files. filename builds the numbered path. readFile and getMeasLogEntry pull a file in
 * pieces of at most PIECE bytes with M21_Read_File, each piece at its own offset. deleteEntry
 * removes an entry's three files through M21_Write_File. The model revision goes through the M17
 * service commands.
 */
#include "protocols/files/m21_protocol.h"

#include "mxx/m17_comm.h"
#include "mxx/mxx_event_gen.h"
#include "protocols/files/m21_comm.h"

#include <algorithm>

namespace detail {
#define MXX_EVENT_RECORD MXX_EVENT_RECORD_DEFINE
#include "protocols/files/m21_cmds.def"
} // namespace detail

namespace {

// MEAS_ENTRY is the 4063-byte entry size, read as nine full 450-byte pieces and one piece of 13
// bytes.
enum { PIECE = 450, MEAS_ENTRY = int(sizeof(M21_meas_log_entry)) };

QString numbered(const char *pattern, int n)
{
    // Four digits, zero-padded: numbered("meas/meas%1.dat", 7) gives "meas/meas0007.dat".
    return QString::fromLatin1(pattern).arg(n, 4, 10, QLatin1Char('0'));
}

} // namespace

M21Protocol::M21Protocol()
{
    qRegisterMetaType<std::shared_ptr<M21_live_meas_data>>("std::shared_ptr<M21_live_meas_data>");
    qRegisterMetaType<std::shared_ptr<M21_live_meas_data>>("std::tr1::shared_ptr<M21_live_meas_data>");
}

void M21Protocol::bind(int handle, QThread *)
{
    Protocol::bind(handle, nullptr);
#define MXX_EVENT_RECORD MXX_EVENT_ANY_HOOK
#include "protocols/files/m21_cmds.def"
}

bool M21Protocol::receiveData(QVariant &data)
{
    if (data.userType() != qMetaTypeId<std::shared_ptr<M21_live_meas_data>>())
        return false;
    emit spectrumData(data.value<std::shared_ptr<M21_live_meas_data>>());
    return true;
}

bool M21Protocol::getStatus(M21_status &status) { return M21_Get_Status(handle(), &status, 1) == 0; }
bool M21Protocol::getParams(M21_params &params) { return M21_Get_Params(handle(), &params, 1) == 0; }
bool M21Protocol::setParams(M21_params &params) { return M21_Set_Params(handle(), &params, 1) == 0; }
bool M21Protocol::getMeasLogEntryList(int a, M21_entry_table_rec *table)
{
    return M21_Get_Meas_Log_Entry_List(handle(), a, table, 1) == 0;
}
bool M21Protocol::clearLogs() { return M21_Clear_Logs(handle(), 255, 1) == 0; }
bool M21Protocol::measure(int &value) { return M21_Measure(handle(), &value, 1) == 0; }
bool M21Protocol::sendEvent(int event) { return M21_Send_Event(handle(), event, 1) == 0; }
bool M21Protocol::setState(int state) { return M21_Set_State(handle(), state, 1) == 0; }
bool M21Protocol::getState(int *state) { return M21_Get_State(handle(), state, 1) == 0; }
bool M21Protocol::setModelRev(int revision) { return M17_set_model_rev(handle(), revision, 1) == 0; }
bool M21Protocol::getModelRev(int *revision) { return M17_get_model_rev(handle(), revision, 1) == 0; }
bool M21Protocol::getMemoryUsage(unsigned int &used, unsigned char *map)
{
    return M21_Memory_Usage(handle(), &used, reinterpret_cast<char *>(map), 2044, 1) == 0;
}
bool M21Protocol::getScreen(unsigned char *buf) { return M21_Get_Screen(handle(), buf, 1) != 0; }
bool M21Protocol::writeFile(const QString &name, int mode, unsigned char *data, int len)
{
    return M21_Write_File(handle(), name.toUtf8().constData(), mode, data, len, 1) == 0;
}
bool M21Protocol::fileInfo(const QString &name, int &info)
{
    return M21_File_Info(handle(), name.toUtf8().constData(), &info, 1) == 0;
}

bool M21Protocol::readFile(const QString &name, unsigned char *dst, int offset, int count, int *got)
{
    if (got)
        *got = 0;
    const QByteArray file = name.toUtf8();
    int done = 0;
    while (done < count) {
        int n = 0;
        // Each piece asks for min(450, what remains): a count of 1000 asks 450, 450, then 100,
        // with offset and dst advanced by the bytes actually returned.
        if (M21_Read_File(handle(), file.constData(), dst + done, offset + done, std::min<int>(PIECE, count - done), &n,
                          1) != 0 ||
            n < 0)
            return false;
        // A piece of 0 bytes ends the loop, and the method returns true with *got short of count.
        if (n == 0)
            break;
        done += n;
        if (got)
            *got += n;
    }
    return true;
}

QString M21Protocol::filename(FileType type, int n)
{
    switch (int(type)) {
    case Measurement:
        // n of -1 names the last measurement file rather than a numbered one.
        return n == -1 ? QStringLiteral("meas/last.dat") : numbered("meas/meas%1.dat", n);
    case Note:
        return numbered("notes/rec%1.wav", n);
    case Aux:
    // Both aux kinds share the same numbered file.
    case AuxData:
        return numbered("aux/aux%1.dat", n);
    default:
        return QString();
    }
}

bool M21Protocol::getMeasLogEntry(int n, M21_meas_log_entry &entry)
{
    const QByteArray file = filename(Measurement, n).toUtf8();
    auto *dst = reinterpret_cast<unsigned char *>(&entry);
    int sum = 0;
    while (sum < MEAS_ENTRY) {
        int c = 0;
        // A failed or empty piece leaves sum short, so the result is false; bytes already read
        // stay in entry.
        if (M21_Read_File(handle(), file.constData(), dst + sum, sum, std::min<int>(PIECE, MEAS_ENTRY - sum), &c, 1) != 0 ||
            c <= 0)
            break;
        sum += c;
    }
    return sum == MEAS_ENTRY;
}

bool M21Protocol::deleteEntry(int n)
{
    // The note path is built directly, matching filename(Note, n).
    const QString files[] = {filename(Measurement, n), numbered("notes/rec%1.wav", n), filename(Aux, n)};
    bool any = false;
    for (const QString &f : files)
        any = (M21_Write_File(handle(), f.toUtf8().constData(), 4, nullptr, 0, 1) == 0) || any;
    return any;
}
