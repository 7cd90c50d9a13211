// The framework's request, memory and file objects, so that a sensor class
// extension's ProcessIoControl can be driven without a framework host, and a
// SensorClient transport straight into a class extension.
#pragma once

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

class FakeFile final : public ComObject<FakeFile, standin::framework::UnexpectedFile> {
public:
    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override { *ppWdfDevice = nullptr; }

    static ComPtr<IWDFFile> make() {
        return ComPtr<IWDFFile>(static_cast<IWDFFile*>(torven::newComObject<FakeFile>()));
    }
};

// Stands for the framework device the class extension is initialised with.
class FakeDevice final : public ComObject<FakeDevice, IUnknown> {
public:
    static ComPtr<IUnknown> make() {
        return ComPtr<IUnknown>(static_cast<IUnknown*>(torven::newComObject<FakeDevice>()));
    }
};

// A buffer of exactly the size given, so that AddressSanitizer reports any read or
// write past it.
class FakeMemory final : public ComObject<FakeMemory, standin::framework::UnexpectedMemory> {
public:
    FakeMemory(void* buffer, size_t bytes) : data(buffer), size(bytes) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* BufferSize) override {
        if (BufferSize != nullptr) {
            *BufferSize = size;
        }
        return data;
    }

    static ComPtr<IWDFMemory> over(void* data, size_t size) {
        return ComPtr<IWDFMemory>(
            static_cast<IWDFMemory*>(torven::newComObject<FakeMemory>(data, size)));
    }

private:
    void* data;
    size_t size;
};

// Fails the test on a second completion.
class FakeRequest final : public ComObject<FakeRequest, standin::framework::UnexpectedRequest> {
public:
    FakeRequest(ULONG controlCode, ComPtr<IWDFMemory> inMemory, size_t inBytes,
                ComPtr<IWDFMemory> outMemory, size_t outBytes, ComPtr<IWDFFile> client)
        : code(controlCode),
          input(std::move(inMemory)),
          output(std::move(outMemory)),
          inSize(inBytes),
          outSize(outBytes),
          file(std::move(client)) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT CompletionStatus,
                                                SIZE_T Information) override {
        if (completions.fetch_add(1) != 0) {
            ADD_FAILURE() << "request completed a second time";
            return;
        }
        status = CompletionStatus;
        information = Information;
    }
    STDMETHODIMP_(void) Complete(HRESULT CompletionStatus) override {
        CompleteWithInformation(CompletionStatus, 0);
    }
    STDMETHODIMP_(void) GetDeviceIoControlParameters(ULONG* pControlCode, SIZE_T* pInBufferSize,
                                                     SIZE_T* pOutBufferSize) override {
        *pControlCode = code;
        *pInBufferSize = inSize;
        *pOutBufferSize = outSize;
    }
    // The framework's getters hand out a reference each.
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** ppWdfMemory) override {
        input.copyTo(ppWdfMemory);
    }
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** ppWdfMemory) override {
        output.copyTo(ppWdfMemory);
    }
    STDMETHODIMP_(void) GetFileObject(IWDFFile** ppFileObject) override {
        file.copyTo(ppFileObject);
    }

    int completed() const { return completions.load(); }

    HRESULT status = E_FAIL;
    SIZE_T information = 0;

private:
    const ULONG code;
    const ComPtr<IWDFMemory> input;
    const ComPtr<IWDFMemory> output;
    const size_t inSize;
    const size_t outSize;
    const ComPtr<IWDFFile> file;
    std::atomic<int> completions{0};
};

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
