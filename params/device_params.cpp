/*
 * Edits an M40 device's parameter record in a dialog. show reads the record through the M40
 * protocol, buildPage turns its fields into dialog rows, and readPage writes the edited rows back
 * into the same record. show then may set the device clock through the M17 protocol and writes the
 * record. buildPage and readPage map the same fields by the same row labels with inverse
 * conversions, so a row changed in one must change in the other.
 */
#include "params/device_params.h"

#include "ui/prompts.h"
#include "mxx/m17_protocol.h"
#include "mxx/m40_protocol.h"
#include "params/params_dialog.h"

#include <QDateTime>
#include <QStringList>

#include <cstring>

// Both protocol objects are shared with their other owners; show uses them without a null check.
DeviceParams::DeviceParams(std::shared_ptr<M17Protocol> m17, std::shared_ptr<M40Protocol> m40)
    : m_m17(std::move(m17)), m_m40(std::move(m40))
{
}

DeviceParams::~DeviceParams() = default;

void DeviceParams::buildPage(ParamsDialog &dialog, const M40_params &params)
{
    // gps_enabled is stored counting from 1: value 1 selects "Internal" at index 0, and 2 selects
    // "DJI M300" at index 1.
    const QStringList gpsModes{"Internal", "DJI M300"};
    QStringList zones;
    // This builds 25 entries from "UTC -12" to "UTC 12", with "UTC" for offset 0, so index =
    // offset + 12; an offset of -5 selects index 7, "UTC -5".
    for (int h = -12; h <= 12; ++h)
        zones << (h == 0 ? QString("UTC") : QString("UTC %1").arg(h));
    const QStringList orientations{"Reverse", "Normal"};
    const QStringList doseUnits{"nGy/hr", "nSv/hr"};

    // Out-of-range fields leave a combo box on its first item: the index
    // wraps to a large unsigned value.
    dialog.addParam("Set current time", "", false, ParamsDialog::NoGroup)
        ->addParam("GPS mode", "GPSEnabled", unsigned(params.gps_enabled.get() - 1), gpsModes)
        ->addParam("GPS timezone", "GPSTime_TimeZone", unsigned(params.gps_time_zone.get() + 12), zones)
        ->addParam("GPS synchro time", "GPSTime_SysTimeSync", params.gps_sys_time_sync.get() != 0,
                   ParamsDialog::NoGroup)
        ->addParam("Display orientation", "Params.DispOrient", unsigned(params.disp_orient.get()),
                   orientations)
        ->addParam("Dose rate units", "Params.DRDoseUnits", unsigned(params.dr_dose_units.get()),
                   doseUnits)
        ->addParam("Dose rate overload dt", "Params.DROverloadDR", QVariant(params.dr_overload_dr.get()),
                   0, 100, 2)
        ->addParam("FPGA type", "Params.FPGAType", QVariant(params.fpga_type.get()), 0, 1, 0)
        ->addSection("DR Calibration", "", false)
        ->addParam("DR calib A", "Params.DRCalibA", QVariant(params.dr_calib_a.get()), -999999, 9999999, 9)
        ->addParam("DR calib B", "Params.DRCalibB", QVariant(params.dr_calib_b.get()), -999999, 9999999, 9)
        ->addParam("DR calib C", "Params.DRCalibC", QVariant(params.dr_calib_c.get()), -999999, 9999999, 9)
        ->addParam("DR calib K", "Params.DRCalibK", QVariant(params.dr_calib_k.get()), -999999, 9999999, 9)
        ->up()
        ->addSection("RF module", "", false)
        ->addParam("RF Enabled", "Params.RFEnabled", params.rf_enabled.get() != 0, ParamsDialog::NoGroup)
        ->addParam("RF Channel", "Params.RFChannel", QVariant(params.rf_channel.get()), 11, 26, 0)
        ->addParam("PAN_ID (56026)", "Params.PAN_ID", QVariant(params.pan_id.get()), 0, 99999, 0)
        ->addParam("PAN own addr", "Params.PAN_OwnAddr", QVariant(params.pan_own_addr.get()), 0, 65535, 0)
        ->addParam("PAN peer addr", "Params.PAN_PeerAddr", QVariant(params.pan_peer_addr.get()), 0, 65535,
                   0);

}

void DeviceParams::readPage(ParamsDialog &dialog, M40_params &params)
{
    // Rows are read back from the editors (a loaded file included).
    auto index = [&dialog](const char *label, int current) {
        // Combo rows are read as their selected index, and the field's stored value is passed
        // along with each label.
        return dialog.value(label, "", unsigned(current)).toInt();
    };
    auto integer = [&dialog](const char *label, int current) {
        return dialog.value(label, "", current).toInt();
    };
    auto decimal = [&dialog](const char *label, float current) {
        return dialog.value(label, "", current).toFloat();
    };
    // This inverts buildPage: index 1 ("DJI M300") stores 2, and timezone index 7 stores 7 - 12 =
    // -5.
    params.gps_enabled = index("GPS mode", params.gps_enabled.get() - 1) + 1;
    params.gps_time_zone = index("GPS timezone", params.gps_time_zone.get() + 12) - 12;
    // Check boxes are stored as 1 or 0, whatever non-zero value the device sent.
    params.gps_sys_time_sync = dialog.value("GPS synchro time", "", params.gps_sys_time_sync.get() != 0)
                                       .toBool()
                                   ? 1
                                   : 0;
    // Orientation and dose units store the selected index itself: 0 is "Reverse" or "nGy/hr", and
    // 1 is "Normal" or "nSv/hr".
    params.disp_orient = int(dialog.value("Display orientation", "", unsigned(params.disp_orient.get()))
                                 .toUInt());
    params.dr_dose_units = int(dialog.value("Dose rate units", "", unsigned(params.dr_dose_units.get()))
                                   .toUInt());
    params.dr_overload_dr = decimal("Dose rate overload dt", params.dr_overload_dr.get());
    params.fpga_type = integer("FPGA type", params.fpga_type.get());
    params.dr_calib_a = decimal("DR calib A", params.dr_calib_a.get());
    params.dr_calib_b = decimal("DR calib B", params.dr_calib_b.get());
    params.dr_calib_c = decimal("DR calib C", params.dr_calib_c.get());
    params.dr_calib_k = decimal("DR calib K", params.dr_calib_k.get());
    params.rf_enabled = dialog.value("RF Enabled", "", params.rf_enabled.get() != 0).toBool() ? 1 : 0;
    params.rf_channel = integer("RF Channel", params.rf_channel.get());
    params.pan_id = integer("PAN_ID (56026)", params.pan_id.get());
    params.pan_own_addr = integer("PAN own addr", params.pan_own_addr.get());
    params.pan_peer_addr = integer("PAN peer addr", params.pan_peer_addr.get());

}

bool DeviceParams::show(QString dev_class)
{
    M40_params params;
    // Zero-filling first means no byte of the record is indeterminate, whatever getParams writes.
    std::memset(static_cast<void *>(&params), 0, sizeof params);
    if (!m_m40->getParams(params)) {
        Prompts::current().critical(nullptr, tr("Error"), tr("Cannot read device parameters!"));
        return false;
    }

    // Characters 3 to 7 of the serial name the default file: class "M40" with serial "ABC12345"
    // gives "m40_12345_params.txt". A serial of 3 characters or fewer leaves that part empty.
    const QString serial = m_m17->getSerial().mid(3, 5);
    ParamsDialog dialog(dev_class + " params",
                        (dev_class + "_" + serial + "_params.txt").toLower(),
                        ParamsDialog::SaveButton | ParamsDialog::LoadButton, nullptr);
    buildPage(dialog, params);

    // A cancelled dialog sends nothing to the device.
    if (dialog.exec() != QDialog::Accepted)
        return false;

    readPage(dialog, params);

    // The clock is set before the parameters are written; a failure of
    // either is told to the user.
    QStringList failures;
    // setParams below is tried even when setting the time fails, and both failures appear together
    // in one message.
    if (dialog.value("Set current time", "", 0).toBool() &&
        !m_m17->setTime(QDateTime::currentDateTime()))
        failures << tr("Cannot set the device time!");
    if (!m_m40->setParams(params))
        failures << tr("Cannot write device parameters!");
    if (!failures.isEmpty()) {
        Prompts::current().critical(nullptr, tr("Error"), failures.join("\n"));
        return false;
    }
    return true;
}
