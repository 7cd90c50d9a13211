// Shared by the framework tests and the fake driver module they load: what the test
// asks of the driver, and the driver's record of every callback, kept outside the
// module so that it outlives the module's unloading.
#pragma once

#include <platform/Com.h>
#include <platform/Umdf.h>

#include <optional>
#include <string>
#include <vector>

namespace fakedriver {

// The class the module serves.
constexpr CLSID driverClass = {
    0x5b1f0c3e, 0x7a42, 0x4d8e, {0x9c, 0x61, 0x2e, 0x4a, 0x8f, 0x13, 0xd7, 0x05}};

// Control codes the fake's queue answers; any other is refused with
// HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED).
enum ControlCode : ULONG {
    echo = 0x222000,               // after 50 ms, the input back as output
    rendezvous = 0x222004,         // waits for Behaviour::rendezvousParties requests
    completeTwice = 0x222008,
    abandon = 0x22200C,            // returns without completing and keeps nothing
    holdUntilCleanup = 0x222010,   // recorded, then completed with E_ABORT by a cleanup
    fileIdentity = 0x222014,       // output: the address of the request's file
    failAfterWriting = 0x222018,   // fills the output with 'X', then fails with E_FAIL
    overstate = 0x22201C,          // fills the output with 'X', and claims 100 bytes more
};

struct Behaviour {
    HRESULT initializeResult = S_OK;
    HRESULT deviceAddResult = S_OK;  // a failure is answered before CreateDevice
    bool createQueue = true;         // at hardware preparation
    bool holdModuleLock = false;     // DllCanUnloadNow answers S_FALSE
    unsigned rendezvousParties = 2;
    DWORD rendezvousTimeoutMs = 10000;  // then the request fails with E_FAIL
    // D0 exit, surprise removal and the two queries each wait at the rendezvous too,
    // and record "<callback> met", or "<callback> alone" when the timeout passes.
    bool pnpCallbacksMeet = false;
    // What device add sets; unset, it sets none and the framework's default holds.
    std::optional<WDF_CALLBACK_CONSTRAINT> lockingConstraint = None;
};

// Back to the default behaviour, with an empty log.
void reset();
void configure(const Behaviour& behaviour);
Behaviour behaviour();

void record(const std::string& entry);
// The entries since the last take, oldest first.
std::vector<std::string> takeLog();

// Counts one arrival; true once the configured number have arrived, false when the
// timeout passes first.
bool meet();

}  // namespace fakedriver
