// Process-wide settings of the stand-in platform, each held for a scope: the COM
// apartment of a thread, a fixed system clock, the setup API's table of the modem's
// device interfaces.
#pragma once

#include "Failure.h"
#include "Modem.h"

#include <platform/Com.h>
#include <standin/Clock.h>
#include <standin/DeviceInterfaces.h>

#include <cstdio>
#include <string>

namespace sim {

// The calling thread in the multithreaded apartment for the object's life.
class Apartment {
public:
    Apartment() : joined(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (FAILED(joined)) {
            char code[16];
            std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(joined));
            throw Failure(std::string("cannot join the COM apartment: ") + code);
        }
    }
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    const HRESULT joined;
};

class FixedClock {
public:
    explicit FixedClock(const SYSTEMTIME& now) {
        if (!standin::setSystemClock(now)) {
            throw Failure("the platform refused the clock");
        }
    }
    ~FixedClock() { standin::useRealSystemClock(); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;
};

class ModemTable {
public:
    explicit ModemTable(const std::wstring& instanceId) {
        standin::setDeviceInterfaces(modemInterfaces(instanceId));
    }
    ~ModemTable() { standin::clearDeviceInterfaces(); }
    ModemTable(const ModemTable&) = delete;
    ModemTable& operator=(const ModemTable&) = delete;
};

}  // namespace sim
