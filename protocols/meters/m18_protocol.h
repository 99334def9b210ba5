#pragma once
// The log and assay instrument M18 for the Qt layer (device type 4): one
// bool method per command; it sends no events. The family's model names and
// features need no connection.

#include "mxx/protocol.h"
#include "protocols/meters/m18_records.h"

#include <QFlags>
#include <QString>

class M18Protocol : public Protocol
{
    Q_OBJECT
public:
    // Sent as a 32-bit number; the device gives the values their meaning.
    enum EventType : int {};
    enum ModelFeat {
        Feat01 = 0x01, Feat02 = 0x02, Feat04 = 0x04, Feat08 = 0x08,
        Feat10 = 0x10, Feat20 = 0x20, Feat40 = 0x40, Feat80 = 0x80
    };
    Q_DECLARE_FLAGS(ModelFeats, ModelFeat)
    struct Screen {
        unsigned char bytes[1024];
    };

    M18Protocol();

    void bind(int handle, QThread *thread) override;
    int type() const override { return MXX_TYPE_M18; }

    static QString getModelName(int model);
    // Every bit of feats (0x01 to 0x80) is one of the model's.
    static bool modelHasFeature(int model, ModelFeats feats);

    bool getParams(M18_params &params) const;
    bool setParams(M18_params const &params) const;
    bool getStatus(M18_status &status) const;
    bool getStabLogNumEntries(int &x, int &y) const;
    bool getStabLogEntry(int a, int b, int c, M18_stab_log_entry &entry) const;
    bool getAssayLogNumEntries(int &x, int &y) const;
    bool getAssayLogEntry(int a, int b, int c, M18_assay_log_entry &entry) const;
    bool getIdentLogNumEntries(int &x, int &y) const;
    bool getIdentLogEntry(int a, int b, int c, M18_ident_log_entry *ident, M18_spect_log_entry *spect) const;
    bool getSurveyLogNumEntries(int &x, int &y) const;
    bool getSurveyLogEntry(int a, int b, M18_survey_log_entry &entry) const;
    bool getSpectLogNumEntries(int a, int &x, int &y) const;
    bool getSpectLogEntry(int a, int b, int c, M18_spect_log_entry &entry) const;
    bool getAirSpectLogNumEntries(int &x, int &y) const;
    bool getAirSpectLogEntry(int a, int b, M18_airspect_log_entry &entry) const;
    bool clearLogs(int which) const;
    bool getLogList(M18_log_list &list) const;
    bool setLogList(M18_log_list const &list) const;
    bool getGPSCoords(MXX_gps_coords &coords) const;
    // false without sending for a null map or more than 2044 bytes.
    bool memoryUsage(int &used, unsigned char *map, unsigned long long len) const;
    bool offPMT(bool off) const;
    bool sendEvent(EventType event) const;
    bool getScreen(Screen &screen) const;
    bool clearNucLib() const;
    bool testNucLib() const;
    bool readNucLib(unsigned short a, unsigned short b, unsigned char *buf, unsigned long long len) const;
    // At most 64 bytes.
    bool writeNucLib(unsigned short index, unsigned short len, unsigned char *data) const;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(M18Protocol::ModelFeats)
