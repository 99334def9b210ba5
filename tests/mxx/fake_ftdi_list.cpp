/*
 * Replaces the FTDI driver layer with a table in which only device counting and per-device details
 * are set, reporting FakeFtdiList::serials as connected converters. All other entry points stay
 * null. Construction installs the table; destruction removes it and empties the serials.
 */
#include "fake_ftdi_list.h"

#include "comm/ftd2xx_layer.h"
#include "comm/usb_ftdi.h"

#include <cstdio>

std::vector<std::string> FakeFtdiList::serials;

namespace {

FT_STATUS create(unsigned int *count)
{
    *count = static_cast<unsigned int>(FakeFtdiList::serials.size());
    return FT_OK;
}

FT_STATUS detail(unsigned int index, unsigned int *, unsigned int *, unsigned int *, unsigned int *, char *serial,
                 char *description, FT_HANDLE *)
{
    if (index >= FakeFtdiList::serials.size())
        return FT_DEVICE_NOT_FOUND;
    // A serial longer than FT_SERIAL_SIZE allows is cut short by snprintf.
    snprintf(serial, FT_SERIAL_SIZE, "%s", FakeFtdiList::serials[index].c_str());
    snprintf(description, FT_DESCRIPTION_SIZE, "Velox converter");
    return FT_OK;
}

ftd2xx_api listOnly()
{
    ftd2xx_api api{};
    api.FT_CreateDeviceInfoList = create;
    api.FT_GetDeviceInfoDetail = detail;
    return api;
}

const ftd2xx_api api = listOnly();

} // namespace

FakeFtdiList::FakeFtdiList()
{
    usbftdi_set_api(&api);
}

FakeFtdiList::~FakeFtdiList()
{
    usbftdi_set_api(nullptr);
    serials.clear();
}
