// The stand-in framework's objects, as the host and each other see them. The driver
// sees only their interfaces (platform/Umdf.h).
#pragma once

#include <platform/ComBase.h>
#include <platform/Umdf.h>
#include <standin/Faults.h>

#include <standin/FrameworkUnexpected.h>
#include <standin/FrameworkHost.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace standin::framework {

// A framework object: counted among the stand-in's live objects, answering the
// interface its Implementation stands for and the interfaces that one derives from
// (IWDFDevice for an IWDFDevice2, IWDFObject for all but the initialisation object),
// which a plain interface map cannot list without making the base ambiguous.
template <typename Derived, typename Implementation, typename... Bases>
class FrameworkObject : public torven::ComObject<Derived, Implementation> {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object != nullptr && (IsEqualIID(riid, torven::iidOf<Bases>()) || ...)) {
            *object = static_cast<Implementation*>(this);
            this->AddRef();
            return S_OK;
        }
        return torven::ComObject<Derived, Implementation>::QueryInterface(riid, object);
    }

protected:
    FrameworkObject() noexcept { standin::objectCreated(); }
    ~FrameworkObject() override { standin::objectDestroyed(); }
};

// A framework object the driver sees as an IWDFObject. The framework deletes its
// objects itself, so DeleteWdfObject only says that the driver is done with one; its
// references still count.
template <typename Derived, typename Implementation, typename... Bases>
class WdfObject : public FrameworkObject<Derived, Implementation, Bases...> {
public:
    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
};

// RetrieveDeviceInstanceId's size convention, shared by the initialisation object
// and the device.
HRESULT copyInstanceId(const std::wstring& instanceId, LPWSTR buffer, DWORD* sizeInChars);

// What the host gives each device, and what device add chose for it.
struct DeviceConfig {
    std::wstring instanceId;
    std::wstring propertyStoreFolder;
    unsigned queueThreads = 1;
    std::wstring propertyStoreFile;
    // The framework's default when the driver sets none.
    WDF_CALLBACK_CONSTRAINT lockingConstraint = WdfDeviceLevel;
};

// The device's lock, which IWDFObject::AcquireLock takes. With WdfDeviceLevel the
// framework holds it around every queue and file callback into the driver, so only
// one of them runs at a time; with None it serialises nothing. Plug and Play and
// power callbacks never take it: the host serialises them among themselves, but for
// surprise removal and the two queries, which it serialises with nothing.
class CallbackLock {
public:
    explicit CallbackLock(WDF_CALLBACK_CONSTRAINT constraint) noexcept
        : serialises(constraint == WdfDeviceLevel) {}

    void lock() { mutex.lock(); }
    void unlock() { mutex.unlock(); }

    // Held for the life of one queue or file callback when the constraint asks.
    class Scope {
    public:
        explicit Scope(CallbackLock& of) : held(of.serialises ? &of : nullptr) {
            if (held != nullptr) {
                held->lock();
            }
        }
        ~Scope() {
            if (held != nullptr) {
                held->unlock();
            }
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        CallbackLock* const held;
    };

private:
    const bool serialises;
    std::recursive_mutex mutex;
};

using DeviceSettings = FrameworkHost::DeviceSettings;

class DeviceInitialize final
    : public FrameworkObject<DeviceInitialize, UnexpectedDeviceInitialize> {
public:
    explicit DeviceInitialize(std::wstring instanceId);

    STDMETHODIMP_(void) SetLockingConstraint(WDF_CALLBACK_CONSTRAINT LockType) override;
    STDMETHODIMP_(void) SetPowerPolicyOwnership(BOOL fTrue) override;
    STDMETHODIMP_(void) AutoForwardCreateCleanupClose(WDF_TRI_STATE State) override;
    STDMETHODIMP RetrieveDeviceInstanceId(LPWSTR Buffer, DWORD* pdwSizeInChars) override;

    DeviceSettings settings() const;
    // The constraint set, or the framework's default.
    WDF_CALLBACK_CONSTRAINT lockingConstraint() const;

private:
    const std::wstring instanceId;
    mutable std::mutex lock;
    DeviceSettings recorded;
};

class Queue;

class Device final : public WdfObject<Device, UnexpectedDevice2, IWDFDevice, IWDFObject> {
public:
    // Asks callback for the interfaces the framework calls; each is optional.
    static HRESULT create(const DeviceConfig& config, IUnknown* callback,
                          torven::ComPtr<Device>& device);

    STDMETHODIMP RetrieveDeviceInstanceId(LPWSTR Buffer, DWORD* pdwSizeInChars) override;
    STDMETHODIMP RetrieveDevicePropertyStore(LPCWSTR pcwszServiceName,
                                             WDF_PROPERTY_STORE_RETRIEVE_FLAGS Flags,
                                             IWDFNamedPropertyStore** ppPropStore,
                                             WDF_PROPERTY_STORE_DISPOSITION* pDisposition) override;
    STDMETHODIMP CreateIoQueue(IUnknown* pCallbackInterface, BOOL bDefaultQueue,
                               WDF_IO_QUEUE_DISPATCH_TYPE DispatchType, BOOL bPowerManaged,
                               BOOL bAllowZeroLengthRequests, IWDFIoQueue** ppIoQueue) override;
    STDMETHODIMP_(void) GetDefaultIoQueue(IWDFIoQueue** ppWdfIoQueue) override;
    STDMETHODIMP_(POWER_ACTION) GetSystemPowerAction() override;
    STDMETHODIMP_(void) AcquireLock() override { callbackLock->lock(); }
    STDMETHODIMP_(void) ReleaseLock() override { callbackLock->unlock(); }

    // Taken around the driver's queue and file callbacks (see CallbackLock).
    CallbackLock& callbacks() const noexcept { return *callbackLock; }

    // For the host, which removes the device only while none of them runs. Null once
    // removed, or when the driver's object lacks the interface.
    IPnpCallbackHardware* hardwareCallback() const noexcept { return hardware.get(); }
    IPnpCallback* pnpCallback() const noexcept { return pnp.get(); }
    IFileCallbackCleanup* cleanupCallback() const noexcept { return cleanup.get(); }

    torven::ComPtr<Queue> defaultQueue() const;
    void setPowerAction(POWER_ACTION action) noexcept;

    // The device goes: the default queue ends (see Queue::end) and the driver's
    // callback object is given back. The object itself lives on while referenced,
    // with no queue and no callbacks.
    void remove();

    Device(const DeviceConfig& config, torven::ComPtr<IUnknown> callback);
    ~Device() override;

private:
    const DeviceConfig config;
    // Shared with the queue, whose threads may outlast the device's last reference.
    const std::shared_ptr<CallbackLock> callbackLock;
    std::atomic<int> powerAction{PowerActionNone};

    // The framework's references to the driver's object: its identity and the
    // interfaces asked for at creation.
    torven::ComPtr<IUnknown> callback;
    torven::ComPtr<IPnpCallbackHardware> hardware;
    torven::ComPtr<IPnpCallback> pnp;
    torven::ComPtr<IFileCallbackCleanup> cleanup;

    mutable std::mutex lock;  // guards queue and removed
    torven::ComPtr<Queue> queue;
    bool removed = false;
};

// Where a request's caller waits for its end.
struct Completion {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    HRESULT status = S_OK;
    size_t information = 0;

    void finish(HRESULT status, size_t information);
    // Until finished; answers the status and sets information.
    HRESULT wait(size_t& information);
};

class File;
class Request;

class Queue final : public WdfObject<Queue, UnexpectedQueue, IWDFObject> {
public:
    // Starts the dispatch threads. E_OUTOFMEMORY when one cannot be started.
    static HRESULT create(Device* device, std::shared_ptr<CallbackLock> callbackLock,
                          torven::ComPtr<IUnknown> callback, unsigned threads,
                          bool zeroLengthAllowed, torven::ComPtr<Queue>& queue);

    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override;

    // Takes the request for dispatch; E_UNEXPECTED once the queue is ending, and then
    // the request is refused (Request::refuse).
    HRESULT submit(const torven::ComPtr<Request>& request);
    // Called by each request once, when it is completed or abandoned.
    void requestEnded();

    // Ends the requests on this file that wait for dispatch, as cleaning a file up
    // cancels what its client still has queued: each is completed with
    // HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) without reaching the driver.
    // Requests the driver already has are its own to finish.
    void cancelWaiting(IWDFFile* file);

    // Refuses new requests, dispatches those already taken, waits until every request
    // it took has been completed, joins its threads and gives back the driver's
    // callback object. Without a time limit: a request the driver holds and never
    // completes holds this up too.
    void end();

    Queue(Device* device, std::shared_ptr<CallbackLock> callbackLock,
          torven::ComPtr<IUnknown> callback, bool zeroLengthAllowed);
    ~Queue() override;

private:
    void dispatchLoop();
    void dispatch(Request& request);

    mutable std::mutex lock;
    std::condition_variable changed;
    // The device owns this queue and ends it before it goes, which clears the
    // pointer, so the queue holds no reference that would keep its owner alive.
    Device* device;
    const std::shared_ptr<CallbackLock> callbackLock;
    torven::ComPtr<IUnknown> callback;
    torven::ComPtr<IQueueCallbackDeviceIoControl> deviceIoControl;
    const bool zeroLengthAllowed;
    std::deque<torven::ComPtr<Request>> pending;
    size_t unfinished = 0;  // taken and neither completed nor abandoned
    bool ending = false;
    std::vector<std::thread> threads;
};

class File final : public WdfObject<File, UnexpectedFile, IWDFObject> {
public:
    static HRESULT create(const torven::ComPtr<Device>& device, torven::ComPtr<File>& file);

    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override;

    explicit File(torven::ComPtr<Device> owner) : device(std::move(owner)) {}

private:
    const torven::ComPtr<Device> device;
};

// One device I/O control request. The framework's buffers stand between the driver
// and the caller, as buffered I/O's system buffer does: the input is copied in when
// the request is made, and the output is copied out, up to the information given,
// when the request is completed. So a driver that keeps a buffer past completion
// never reaches the caller's memory.
class Request final : public WdfObject<Request, UnexpectedRequest, IWDFObject> {
public:
    struct Parameters {
        ULONG controlCode = 0;
        const void* input = nullptr;
        size_t inputSize = 0;
        void* output = nullptr;
        size_t outputSize = 0;
    };

    static HRESULT create(const torven::ComPtr<Queue>& queue, const torven::ComPtr<File>& file,
                          const Parameters& parameters, std::shared_ptr<Completion> completion,
                          torven::ComPtr<Request>& request);

    STDMETHODIMP_(void) CompleteWithInformation(HRESULT CompletionStatus,
                                                SIZE_T Information) override;
    STDMETHODIMP_(void) Complete(HRESULT CompletionStatus) override;
    STDMETHODIMP_(void) GetDeviceIoControlParameters(ULONG* pControlCode,
                                                     SIZE_T* pInBufferSize,
                                                     SIZE_T* pOutBufferSize) override;
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** ppWdfMemory) override;
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** ppWdfMemory) override;
    STDMETHODIMP_(void) GetFileObject(IWDFFile** ppFileObject) override;

    // Marks a request the queue did not take as ended, without a completion.
    void refuse() noexcept { completed.store(true, std::memory_order_release); }

    bool isOn(IWDFFile* client) const noexcept { return file.get() == client; }
    ULONG controlCode() const noexcept { return parameters.controlCode; }
    size_t inputSize() const noexcept { return parameters.inputSize; }
    size_t outputSize() const noexcept { return parameters.outputSize; }

    Request(torven::ComPtr<Queue> queue, torven::ComPtr<File> file, const Parameters& parameters,
            std::shared_ptr<Completion> completion);
    ~Request() override;

private:
    void giveMemory(std::vector<BYTE>& buffer, IWDFMemory** memory);

    const torven::ComPtr<Queue> queue;
    const torven::ComPtr<File> file;
    const Parameters parameters;
    const std::shared_ptr<Completion> completion;
    std::vector<BYTE> inputBuffer;
    std::vector<BYTE> outputBuffer;
    std::atomic<bool> completed{false};
};

// Opens the named property store of the device with this instance identifier (and
// service name, when one is given), kept in a file under folder.
// The store is file when that is given, else one in folder named by the instance id.
HRESULT openPropertyStore(const std::wstring& folder, const std::wstring& file,
                          const std::wstring& instanceId, LPCWSTR serviceName,
                          WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                          IWDFNamedPropertyStore** store,
                          WDF_PROPERTY_STORE_DISPOSITION* disposition);

// The driver object: makes the one device of the device add in progress.
class Driver final : public WdfObject<Driver, UnexpectedDriver, IWDFObject> {
public:
    struct Context {
        DeviceConfig config;
        std::mutex lock;  // guards the two below
        IWDFDeviceInitialize* addingWith = nullptr;  // set only during device add
        torven::ComPtr<Device> device;
    };

    explicit Driver(std::shared_ptr<Context> shared) : context(std::move(shared)) {}

    STDMETHODIMP CreateDevice(IWDFDeviceInitialize* pDeviceInit, IUnknown* pCallbackInterface,
                              IWDFDevice** ppDevice) override;

private:
    const std::shared_ptr<Context> context;
};

}  // namespace standin::framework
