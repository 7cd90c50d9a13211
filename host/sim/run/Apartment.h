// The calling thread in the multithreaded apartment for an object's life, for the
// host on either system.
#pragma once

#include "run/Failure.h"
#include "run/Text.h"

#include <platform/Com.h>

namespace sim {

class Apartment {
public:
    Apartment() : joined(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {
        if (FAILED(joined)) {
            throw Failure("cannot join the COM apartment: " + hresultText(joined));
        }
    }
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;

private:
    const HRESULT joined;
};

}  // namespace sim
