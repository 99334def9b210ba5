#pragma once
// FTDI converters for the device listing only: installs a driver layer that
// lists the given serial numbers for the life of the object.
#include <string>
#include <vector>

struct FakeFtdiList {
    FakeFtdiList();
    ~FakeFtdiList();
    static std::vector<std::string> serials;
};
