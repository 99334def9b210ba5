#pragma once
// The instrument M32 (device type 13) for the Qt layer: plain commands and
// device files, each method one command or transfer on the caller's thread,
// true when it succeeded. No lock, no events.

#include "mxx/protocol.h"
#include "protocols/files/m32_records.h"

#include <QString>

class M32Protocol : public Protocol
{
    Q_OBJECT
public:
    M32Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M32; }

    bool getStatus(M32_status &status);
    bool getParams(M32_params &params);
    bool setParams(const M32_params &params);
    bool getModelRev(int *revision);
    bool setModelRev(int revision);
    bool deleteRecord(int record);
    bool resetTableRecord(int record);
    bool getHeadInfo(M32_head_info *info, int *status);
    bool setHeadInfo(M32_head_info *info, int *status);
    bool getHeadParams(M32_head_calib *calib, int head);
    bool setHeadParams(M32_head_calib *calib, int head);
    bool getConcLut(M32_conc_lut *lut, int table);
    bool setConcLut(M32_conc_lut *lut, int table);
    bool getIpWindows(char *buf, int len, int window);
    bool setIpWindows(char *buf, int len, int window);
    bool getIpWindowsLen(char *name, uint *len);
    bool getSdRawSectors(uint *sectors);
    bool getSdRawData(uint first, uint count, char *buf, uint *got);
    bool getGpsScanner(M32_gps_scanner_data *data);
    bool recreateDataPartition();
    bool readTableRecord(M32_record_table &table);
    bool getMeasFileInfo(char *name, int, int &size);
    bool readMeasFile(char *name, char *buf, int len, int fileArg1, int fileArg2, int &got);
    bool writeFile(const QString &name, int fileArg1, unsigned char *data, int len);

    // Not a slot of its own: the base's slot reaches it.
    bool receiveData(QVariant &data) override;
};
