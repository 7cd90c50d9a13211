// Shared by the sensor end-to-end test and the fake sensor driver module it loads
// (FakeSensorDriver.cpp): the module's record of what it was asked, and the way the
// test makes it post. Kept outside the module, so that the record outlives the
// module's unloading and a post asked for after it finds no module rather than
// code that is no longer mapped.
#pragma once

#include <platform/Com.h>
#include <platform/Sensors.h>

#include <string>
#include <thread>
#include <vector>

namespace fakesensor {

// The class the module serves.
constexpr CLSID driverClass = {
    0x96fd2526, 0xdde3, 0x4f52, {0xb7, 0xc2, 0xf4, 0xa0, 0x36, 0xf5, 0x0d, 0xe7}};

// The module's one sensor, and what it answers about it.
constexpr const wchar_t* sensorId = L"FakeSensor";
constexpr const wchar_t* friendlyName = L"Fake location sensor";

// One callback the module had: an ISensorDriver operation ("OnClientConnect"), one of
// the device's framework callbacks ("OnCleanupFile"), or a control code its queue
// refused ("refused control code 0x222000").
struct Call {
    std::string operation;
    // The client file it was about, as an identity to compare and never to follow;
    // null for the operations that take none.
    const void* file = nullptr;
    std::wstring sensorId;  // empty for the operations that take none
    std::thread::id thread;
};

void record(Call call);
// The calls since the last take, oldest first.
std::vector<Call> takeCalls();

// How many client files the fake sensor holds connected and subscribed now.
struct Clients {
    unsigned connected = 0;
    unsigned subscribed = 0;
};
void setClients(Clients clients);
Clients clients();

// While the gate is closed the sensor holds each OnGetSupportedSensorObjects there,
// so that a test can keep the queue's threads busy.
void closeGate();
void openGate();
// Until a call waits at the closed gate; false after far longer than that takes.
bool awaitArrivalAtGate();
// For the module: waits while the gate is closed (and no longer than far longer than
// a test takes).
void passGate();

// An empty record, no clients and the gate open; the poster stays as it is.
void reset();

// What the module registers while it is loaded.
struct Poster {
    // A data-updated event with the two fields, which the sensor also keeps as its
    // latest reading.
    HRESULT (*post)(double latitude, double longitude);
    HRESULT (*postState)(SensorState state);
};

// The module registers at its attach and withdraws at its detach. The withdrawal
// returns once no call of the poster runs on another thread, and none starts after.
void registerPoster(const Poster& poster);
void withdrawPoster();

// What post and postState answer while no module is registered.
constexpr HRESULT notLoaded = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
// What the module answers while its hardware is not prepared.
constexpr HRESULT notReady = HRESULT_FROM_WIN32(21);  // ERROR_NOT_READY

// Has the module post, on the calling thread; its answer is the class extension's.
HRESULT post(double latitude, double longitude);
HRESULT postState(SensorState state);

}  // namespace fakesensor
