// A driver module for the framework host's tests: a class object, a driver entry and
// one device callback object that is also its default queue's callback. Every
// callback is recorded in the shared log (FakeDriverLog.h), and the test's Behaviour
// decides the answers.
#include "FakeDriverLog.h"
#include "../FakeModuleEntry.h"

#include <platform/ComBase.h>
#include <platform/Loader.h>
#include <platform/Umdf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using torven::ComPtr;

std::string narrow(const std::wstring& text) {
    std::string out;
    for (const wchar_t c : text) {
        out += c < 0x80 ? static_cast<char>(c) : '?';
    }
    return out;
}

class FakeDevice final
    : public torven::ComObject<FakeDevice, IPnpCallbackHardware, IPnpCallback,
                               IFileCallbackCleanup, IQueueCallbackDeviceIoControl> {
public:
    ~FakeDevice() override { fakedriver::record("device released"); }

    STDMETHODIMP OnPrepareHardware(IWDFDevice* pWdfDevice) override {
        fakedriver::record("OnPrepareHardware");
        if (!fakedriver::behaviour().createQueue) {
            return S_OK;
        }
        ComPtr<IWDFIoQueue> queue;
        return pWdfDevice->CreateIoQueue(identity(), TRUE, WdfIoQueueDispatchParallel, FALSE,
                                         TRUE, queue.put());
    }

    STDMETHODIMP OnReleaseHardware(IWDFDevice*) override {
        fakedriver::record("OnReleaseHardware");
        return S_OK;
    }

    STDMETHODIMP OnD0Entry(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE previousState) override {
        fakedriver::record("OnD0Entry action " + std::to_string(powerAction(pWdfDevice)) +
                           " from " + std::to_string(previousState));
        return S_OK;
    }

    STDMETHODIMP OnD0Exit(IWDFDevice* pWdfDevice, WDF_POWER_DEVICE_STATE newState) override {
        fakedriver::record("OnD0Exit action " + std::to_string(powerAction(pWdfDevice)) +
                           " to " + std::to_string(newState));
        meetIfAsked("OnD0Exit");
        return S_OK;
    }

    STDMETHODIMP_(void) OnSurpriseRemoval(IWDFDevice*) override {
        fakedriver::record("OnSurpriseRemoval");
        meetIfAsked("OnSurpriseRemoval");
    }

    STDMETHODIMP OnQueryRemove(IWDFDevice*) override {
        fakedriver::record("OnQueryRemove");
        meetIfAsked("OnQueryRemove");
        return S_OK;
    }

    STDMETHODIMP OnQueryStop(IWDFDevice*) override {
        fakedriver::record("OnQueryStop");
        meetIfAsked("OnQueryStop");
        return S_OK;
    }

    STDMETHODIMP_(void) OnCleanupFile(IWDFFile*) override {
        fakedriver::record("OnCleanupFile");
        std::vector<ComPtr<IWDFIoRequest>> held;
        {
            std::lock_guard<std::mutex> hold(lock);
            held.swap(heldRequests);
        }
        for (const ComPtr<IWDFIoRequest>& request : held) {
            request->Complete(E_ABORT);
        }
    }

    STDMETHODIMP_(void) OnDeviceIoControl(IWDFIoQueue*, IWDFIoRequest* request, ULONG code,
                                          SIZE_T inputSize, SIZE_T outputSize) override {
        switch (code) {
            case fakedriver::echo:
                Sleep(50);
                request->CompleteWithInformation(S_OK, echoInput(request, inputSize, outputSize));
                return;
            case fakedriver::rendezvous:
                request->Complete(fakedriver::meet() ? S_OK : E_FAIL);
                return;
            case fakedriver::completeTwice:
                request->Complete(S_OK);
                request->Complete(S_OK);
                return;
            case fakedriver::abandon:
                return;
            case fakedriver::holdUntilCleanup: {
                {
                    std::lock_guard<std::mutex> hold(lock);
                    heldRequests.emplace_back(request);
                }
                fakedriver::record("holding a request");
                return;
            }
            case fakedriver::failAfterWriting:
                request->CompleteWithInformation(E_FAIL, fillOutput(request));
                return;
            case fakedriver::overstate:
                request->CompleteWithInformation(S_OK, fillOutput(request) + 100);
                return;
            case fakedriver::fileIdentity:
                request->CompleteWithInformation(S_OK, fileAddress(request, outputSize));
                return;
            default:
                request->Complete(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED));
        }
    }

private:
    static void meetIfAsked(const std::string& callback) {
        if (fakedriver::behaviour().pnpCallbacksMeet) {
            fakedriver::record(callback + (fakedriver::meet() ? " met" : " alone"));
        }
    }

    static int powerAction(IWDFDevice* device) {
        ComPtr<IWDFDevice2> device2;
        if (FAILED(ComPtr<IWDFDevice>(device).queryTo(device2))) {
            return -1;
        }
        return device2->GetSystemPowerAction();
    }

    static SIZE_T echoInput(IWDFIoRequest* request, SIZE_T inputSize, SIZE_T outputSize) {
        ComPtr<IWDFMemory> input;
        ComPtr<IWDFMemory> output;
        request->GetInputMemory(input.put());
        request->GetOutputMemory(output.put());
        SIZE_T inputHeld = 0;
        SIZE_T outputHeld = 0;
        const void* from = input->GetDataBuffer(&inputHeld);
        void* to = output->GetDataBuffer(&outputHeld);
        if (inputHeld != inputSize || outputHeld != outputSize) {
            return 0;
        }
        const SIZE_T count = std::min(inputSize, outputSize);
        if (count > 0) {
            std::memcpy(to, from, count);
        }
        return count;
    }

    static SIZE_T fillOutput(IWDFIoRequest* request) {
        ComPtr<IWDFMemory> output;
        request->GetOutputMemory(output.put());
        SIZE_T size = 0;
        void* bytes = output->GetDataBuffer(&size);
        if (size > 0) {
            std::memset(bytes, 'X', size);
        }
        return size;
    }

    static SIZE_T fileAddress(IWDFIoRequest* request, SIZE_T outputSize) {
        ComPtr<IWDFFile> file;
        request->GetFileObject(file.put());
        ComPtr<IWDFMemory> output;
        request->GetOutputMemory(output.put());
        const IWDFFile* address = file.get();
        if (outputSize < sizeof address) {
            return 0;
        }
        std::memcpy(output->GetDataBuffer(nullptr), &address, sizeof address);
        return sizeof address;
    }

    ModuleLock moduleLock;
    std::mutex lock;
    std::vector<ComPtr<IWDFIoRequest>> heldRequests;
};

class FakeDriverEntry final : public torven::ComObject<FakeDriverEntry, IDriverEntry> {
public:
    ~FakeDriverEntry() override { fakedriver::record("driver entry released"); }

    STDMETHODIMP OnInitialize(IWDFDriver*) override {
        fakedriver::record("OnInitialize");
        return fakedriver::behaviour().initializeResult;
    }

    STDMETHODIMP OnDeviceAdd(IWDFDriver* driver, IWDFDeviceInitialize* init) override {
        // The size first, then the identifier into a buffer of exactly that size.
        DWORD size = 0;
        HRESULT result = init->RetrieveDeviceInstanceId(nullptr, &size);
        std::wstring id(size, L'\0');
        if (SUCCEEDED(result)) {
            result = init->RetrieveDeviceInstanceId(&id[0], &size);
        }
        fakedriver::record("OnDeviceAdd " + narrow(id.c_str()) + " size " + std::to_string(size));
        if (FAILED(result)) {
            return result;
        }
        const HRESULT answer = fakedriver::behaviour().deviceAddResult;
        if (FAILED(answer)) {
            return answer;
        }
        if (const auto constraint = fakedriver::behaviour().lockingConstraint) {
            init->SetLockingConstraint(*constraint);
        }
        init->SetPowerPolicyOwnership(FALSE);
        init->AutoForwardCreateCleanupClose(WdfTrue);
        ComPtr<FakeDevice> device(torven::newComObject<FakeDevice>());
        if (!device) {
            return E_OUTOFMEMORY;
        }
        ComPtr<IUnknown> callback;
        result = device.queryTo(callback);
        ComPtr<IWDFDevice> created;
        if (SUCCEEDED(result)) {
            result = driver->CreateDevice(init, callback.get(), created.put());
        }
        return result;
    }

    STDMETHODIMP_(void) OnDeinitialize(IWDFDriver*) override {
        fakedriver::record("OnDeinitialize");
    }

private:
    ModuleLock moduleLock;
};

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        fakedriver::record("attach");
    } else if (reason == DLL_PROCESS_DETACH) {
        fakedriver::record("detach");
    }
    return TRUE;
}

HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* object) {
    return getClassObject<FakeDriverEntry>(clsid, fakedriver::driverClass, riid, object);
}

HRESULT STDMETHODCALLTYPE DllCanUnloadNow() {
    return moduleLocks.load() == 0 && !fakedriver::behaviour().holdModuleLock ? S_OK : S_FALSE;
}

}  // extern "C"
