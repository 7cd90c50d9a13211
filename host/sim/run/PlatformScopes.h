// Process-wide settings of the stand-in platform, each held for a scope: the COM
// apartment of a thread, a fixed system clock, the setup API's table of the modem's
// device interfaces.
#pragma once

#include "run/Apartment.h"
#include "run/Failure.h"
#include "run/Modem.h"

#include <platform/Com.h>
#include <standin/Clock.h>
#include <standin/DeviceInterfaces.h>

#include <string>

namespace sim {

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
