// The framework's request, memory and file objects (FrameworkFakes.h) failing a test
// that completes a request twice, so that a sensor class extension's
// ProcessIoControl can be driven without a framework host, and a SensorClient
// transport straight into a class extension.
#pragma once

#include "FrameworkFakes.h"

#include <platform/ComBase.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>
#include <standin/SensorClient.h>
#include <standin/SensorMessages.h>
#include <standin/FrameworkUnexpected.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sensortest {

using standin::sensorwire::Command;
using standin::sensorwire::Reply;
using standin::sensorwire::Request;
using torven::ComObject;
using torven::ComPtr;

// The reference count an object has now.
inline ULONG referencesOf(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

using frameworkfakes::FakeDevice;
using frameworkfakes::FakeFile;
using frameworkfakes::FakeMemory;

struct FailOnSecondCompletion {
    static void completedAgain() { ADD_FAILURE() << "request completed a second time"; }
};
// Fails the test on a second completion.
using FakeRequest = frameworkfakes::FakeRequestOf<FailOnSecondCompletion>;

struct Completion {
    HRESULT status = E_FAIL;
    size_t information = 0;
    int completions = 0;
};

// Sends one request through ProcessIoControl: in and out are used as they are, with
// their exact sizes (null for no memory object at all).
inline Completion process(ISensorClassExtension* extension, IWDFFile* file, ULONG code,
                          const void* in, size_t inSize, void* out, size_t outSize) {
    // Copied into a buffer of its own exact size, so an over-read is caught.
    std::vector<unsigned char> input(in != nullptr ? inSize : 0);
    if (in != nullptr && inSize != 0) {
        std::memcpy(input.data(), in, inSize);
    }
    ComPtr<IWDFMemory> inMemory = in != nullptr ? FakeMemory::over(input.data(), inSize) : nullptr;
    ComPtr<IWDFMemory> outMemory = out != nullptr ? FakeMemory::over(out, outSize) : nullptr;
    ComPtr<FakeRequest> request(torven::newComObject<FakeRequest>(
        code, inMemory, inSize, outMemory, outSize, ComPtr<IWDFFile>(file)));
    EXPECT_EQ(extension->ProcessIoControl(request.get()), S_OK);
    return Completion{request->status, request->information, request->completed()};
}

// A transport for SensorClient straight into a class extension.
inline standin::SensorClient::Transport directTo(ISensorClassExtension* extension) {
    return [extension](IWDFFile* file, ULONG code, const void* in, size_t inSize, void* out,
                       size_t outSize, size_t* information) {
        const Completion done = process(extension, file, code, in, inSize, out, outSize);
        *information = done.information;
        return done.status;
    };
}

inline Request requestFor(Command command, const wchar_t* sensorId = L"TorvenLocation") {
    Request request{};
    request.command = static_cast<ULONG>(command);
    std::wcsncpy(request.sensorId, sensorId, standin::sensorwire::maxSensorIdLength);
    return request;
}

// What a reply handed over, now owned by the test.
struct Answer {
    Completion completion;
    HRESULT result = E_FAIL;
    ComPtr<IPortableDeviceValuesCollection> sensors;
    ComPtr<IPortableDeviceKeyCollection> keys;
    ComPtr<IPortableDeviceValues> values;
    std::vector<GUID> events;
};

inline Answer exchange(ISensorClassExtension* extension, IWDFFile* file, const Request& request,
                       ULONG code = IOCTL_WPD_MESSAGE_READWRITE_ACCESS) {
    Reply reply{};
    Answer answer;
    answer.completion =
        process(extension, file, code, &request, sizeof request, &reply, sizeof reply);
    if (answer.completion.information == sizeof reply) {
        answer.result = reply.result;
        answer.sensors.attach(reply.sensors);
        answer.keys.attach(reply.keys);
        answer.values.attach(reply.values);
        if (reply.events != nullptr) {
            answer.events.assign(reply.events, reply.events + reply.eventCount);
            CoTaskMemFree(reply.events);
        }
    }
    return answer;
}

inline Answer send(ISensorClassExtension* extension, IWDFFile* file, Command command) {
    return exchange(extension, file, requestFor(command));
}

}  // namespace sensortest
