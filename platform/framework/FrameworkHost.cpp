// The stand-in framework's host: one driver module, one device, driven through its
// life on the caller's threads, with the default queue's own threads for requests.
//
// Device add, preparation, D0 entry and exit, file cleanup and release run with the
// host's callback lock held, so that they are serialised as the framework serialises
// them. Surprise removal, query-remove and query-stop do not take it. The framework
// does not synchronise them with the other Plug and Play and power callbacks: the
// UMDF reference pages of IPnpCallback::OnSurpriseRemoval, OnQueryRemove and
// OnQueryStop say so for each, and "A User Unplugs a Device" adds that surprise
// removal "might run while another of the previously listed callback functions is
// also running", and may come after hardware release. So a driver meets them here
// as it would there, beside a preparation, a power transition or a release. They
// are counted while they run instead, and the device does not go (its callback
// object given back) until the last has returned.
//
// Device I/O control neither takes the callback lock nor waits while holding it: a
// request may run while a power or removal callback does, since the queue is not
// power-managed, and the driver may complete a waiting request from inside a
// callback (as it does for a file being cleaned up).
//
// Each callback joins the multithreaded apartment for its own duration, so the host
// may be driven from any thread and leaves none joined.
//
// stop() ends the device in the framework's order: open files are cleaned up and
// closed, prepared hardware is released, the device goes (its queue drained and its
// threads joined, the driver's callback object given back), and only then is the
// driver told OnDeinitialize and let go. A second stop() answers what the first did.
//
// Beyond what the header says: start() refuses zero queue threads with E_INVALIDARG;
// deviceIoControl() answers E_INVALIDARG for no file or a size without its buffer, and
// E_HANDLE for a file this host did not create or has cleaned up or closed; closeFile()
// cleans the file up first when cleanupFile() did not.
#include <platform/Loader.h>
#include <standin/FrameworkHost.h>

#include "FrameworkObjects.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace standin {
namespace {

using framework::Device;
using framework::Driver;
using framework::File;
using framework::Queue;
using framework::Request;
using torven::ComPtr;

typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDMETHODCALLTYPE* CanUnloadNowFunction)();

class ApartmentScope {
public:
    ApartmentScope() noexcept : joined(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ApartmentScope() {
        if (SUCCEEDED(joined)) {
            CoUninitialize();
        }
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

    HRESULT result() const noexcept { return FAILED(joined) ? joined : S_OK; }

private:
    const HRESULT joined;
};

HRESULT lastErrorResult() {
    const DWORD error = GetLastError();
    return error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
}

}  // namespace

struct FrameworkHost::State {
    // Held for the duration of each framework callback.
    mutable std::mutex callbacks;

    HMODULE module = nullptr;
    CanUnloadNowFunction canUnloadNow = nullptr;
    std::shared_ptr<Driver::Context> context;
    ComPtr<IClassFactory> factory;
    ComPtr<IDriverEntry> entry;
    ComPtr<Driver> driver;
    DeviceSettings settings;
    bool prepared = false;
    bool inD0 = false;
    bool enteredSincePreparation = false;
    bool stopped = false;
    HRESULT stopResult = S_OK;

    // The unsynchronised callbacks under way, and whether the device has begun to go,
    // after which no more start. Taken alone, or before the context's lock.
    std::mutex unsynchronisedLock;
    std::condition_variable unsynchronisedEnded;
    unsigned unsynchronisedRunning = 0;
    bool deviceGoing = false;

    struct OpenFile {
        ComPtr<File> file;  // the framework's reference, given back at close
        bool cleanedUp = false;
    };
    std::mutex filesLock;  // guards files; device I/O control reads them without callbacks
    std::map<IWDFFile*, OpenFile> files;

    ComPtr<Device> device() const {
        std::lock_guard<std::mutex> hold(context->lock);
        return context->device;
    }

    HRESULT start(const std::wstring& modulePath, REFCLSID driverClass);
    HRESULT addDevice();
    void cleanUp(IWDFFile* file);
    void close(IWDFFile* file);
    HRESULT releaseHardware();
    void removeDevice();
    HRESULT unload();
    HRESULT stop();

    // Runs one of the device's framework callbacks: serialised with the others, on a
    // thread in the apartment. E_UNEXPECTED while there is no device.
    template <typename Callback>
    HRESULT onDevice(Callback callback) {
        std::lock_guard<std::mutex> hold(callbacks);
        const ComPtr<Device> target = device();
        if (!target) {
            return E_UNEXPECTED;
        }
        const ApartmentScope apartment;
        if (FAILED(apartment.result())) {
            return apartment.result();
        }
        return callback(target.get());
    }

    // Runs one of the callbacks the framework does not serialise with the others: on
    // this thread at once, whatever else runs, on a thread in the apartment.
    // E_UNEXPECTED while there is no device, or once it is going.
    template <typename Callback>
    HRESULT unsynchronised(Callback callback) {
        ComPtr<Device> target;
        {
            std::lock_guard<std::mutex> hold(unsynchronisedLock);
            target = device();
            if (!target || deviceGoing) {
                return E_UNEXPECTED;
            }
            ++unsynchronisedRunning;
        }
        HRESULT result = S_OK;
        {
            const ApartmentScope apartment;
            result = FAILED(apartment.result()) ? apartment.result() : callback(target.get());
        }
        {
            std::lock_guard<std::mutex> hold(unsynchronisedLock);
            --unsynchronisedRunning;
        }
        unsynchronisedEnded.notify_all();
        return result;
    }

    // A power transition of the device: GetSystemPowerAction answers action while
    // it runs. S_OK for a driver that takes no power callbacks.
    template <typename Callback>
    static HRESULT powerCallback(Device* target, POWER_ACTION action, Callback callback) {
        IPnpCallback* const pnp = target->pnpCallback();
        if (pnp == nullptr) {
            return S_OK;
        }
        target->setPowerAction(action);
        const HRESULT result = callback(pnp);
        target->setPowerAction(PowerActionNone);
        return result;
    }
};

HRESULT FrameworkHost::State::start(const std::wstring& modulePath, REFCLSID driverClass) {
    module = LoadLibraryW(modulePath.c_str());
    if (module == nullptr) {
        return lastErrorResult();
    }
    const auto getClassObject = torven::procAddressAs<GetClassObjectFunction>(
        GetProcAddress(module, "DllGetClassObject"));
    canUnloadNow =
        torven::procAddressAs<CanUnloadNowFunction>(GetProcAddress(module, "DllCanUnloadNow"));
    if (getClassObject == nullptr || canUnloadNow == nullptr) {
        // Not a driver module: nothing of it ran but its entry routine.
        const HRESULT missing = lastErrorResult();
        FreeLibrary(module);
        module = nullptr;
        return missing;
    }
    HRESULT result = getClassObject(driverClass, IID_IClassFactory, factory.putVoid());
    if (SUCCEEDED(result) && !factory) {
        result = CLASS_E_CLASSNOTAVAILABLE;
    }
    if (SUCCEEDED(result)) {
        result = factory->CreateInstance(nullptr, IID_IDriverEntry, entry.putVoid());
        if (SUCCEEDED(result) && !entry) {
            result = E_NOINTERFACE;
        }
    }
    if (SUCCEEDED(result)) {
        driver = ComPtr<Driver>(torven::newComObject<Driver>(context));
        if (!driver) {
            result = E_OUTOFMEMORY;
        }
    }
    bool initialised = false;
    if (SUCCEEDED(result)) {
        result = entry->OnInitialize(driver.get());
        initialised = SUCCEEDED(result);
    }
    if (SUCCEEDED(result)) {
        result = addDevice();
    }
    if (FAILED(result)) {
        removeDevice();
        if (initialised) {
            entry->OnDeinitialize(driver.get());
        }
        unload();
    }
    return result;
}

HRESULT FrameworkHost::State::addDevice() {
    ComPtr<framework::DeviceInitialize> init(
        torven::newComObject<framework::DeviceInitialize>(context->config.instanceId));
    if (!init) {
        return E_OUTOFMEMORY;
    }
    {
        std::lock_guard<std::mutex> hold(context->lock);
        context->addingWith = init.get();
    }
    HRESULT result = entry->OnDeviceAdd(driver.get(), init.get());
    {
        std::lock_guard<std::mutex> hold(context->lock);
        context->addingWith = nullptr;
    }
    settings = init->settings();
    // A device add that succeeds without a device leaves nothing to drive.
    if (SUCCEEDED(result) && !device()) {
        result = E_UNEXPECTED;
    }
    return result;
}

void FrameworkHost::State::cleanUp(IWDFFile* file) {
    {
        std::lock_guard<std::mutex> hold(filesLock);
        const auto found = files.find(file);
        if (found == files.end() || found->second.cleanedUp) {
            return;
        }
        found->second.cleanedUp = true;
    }
    const ComPtr<Device> target = device();
    if (!target) {
        return;
    }
    if (const ComPtr<Queue> queue = target->defaultQueue()) {
        queue->cancelWaiting(file);
    }
    if (target->cleanupCallback() != nullptr) {
        const framework::CallbackLock::Scope serialised(target->callbacks());
        target->cleanupCallback()->OnCleanupFile(file);
    }
}

void FrameworkHost::State::close(IWDFFile* file) {
    // The framework always cleans a file up before it closes it.
    cleanUp(file);
    ComPtr<File> released;
    {
        std::lock_guard<std::mutex> hold(filesLock);
        const auto found = files.find(file);
        if (found == files.end()) {
            return;
        }
        released = std::move(found->second.file);
        files.erase(found);
    }
}

HRESULT FrameworkHost::State::releaseHardware() {
    const ComPtr<Device> target = device();
    if (!target) {
        return E_UNEXPECTED;
    }
    // The device leaves D0 for good before its hardware goes.
    if (inD0) {
        inD0 = false;
        if (IPnpCallback* const pnp = target->pnpCallback()) {
            pnp->OnD0Exit(target.get(), WdfPowerDeviceD3Final);
        }
    }
    prepared = false;
    IPnpCallbackHardware* const hardware = target->hardwareCallback();
    return hardware != nullptr ? hardware->OnReleaseHardware(target.get()) : S_OK;
}

void FrameworkHost::State::removeDevice() {
    // The callbacks still running need the device's callback object; none of them
    // takes the callback lock, so they end while it is held here.
    {
        std::unique_lock<std::mutex> hold(unsynchronisedLock);
        deviceGoing = true;
        unsynchronisedEnded.wait(hold, [this] { return unsynchronisedRunning == 0; });
    }
    ComPtr<Device> removed;
    {
        std::lock_guard<std::mutex> hold(context->lock);
        removed = std::move(context->device);
    }
    if (removed) {
        removed->remove();
    }
}

HRESULT FrameworkHost::State::unload() {
    entry.reset();
    driver.reset();
    factory.reset();
    if (module == nullptr) {
        return S_OK;
    }
    const HRESULT answer = canUnloadNow();
    if (answer == S_OK) {
        FreeLibrary(module);
    }
    // Otherwise the module stays loaded for the rest of the process, as a COM server
    // that will not unload does.
    module = nullptr;
    return answer == S_OK ? S_OK : S_FALSE;
}

HRESULT FrameworkHost::State::stop() {
    if (stopped) {
        return stopResult;
    }
    const ApartmentScope apartment;
    std::vector<IWDFFile*> open;
    {
        std::lock_guard<std::mutex> hold(filesLock);
        for (const auto& file : files) {
            open.push_back(file.first);
        }
    }
    for (IWDFFile* file : open) {
        close(file);
    }
    if (prepared) {
        releaseHardware();
    }
    removeDevice();
    if (entry) {
        entry->OnDeinitialize(driver.get());
    }
    stopResult = unload();
    stopped = true;
    return stopResult;
}

FrameworkHost::FrameworkHost(std::unique_ptr<State> given) noexcept : state(std::move(given)) {}

FrameworkHost::~FrameworkHost() { stop(); }

HRESULT FrameworkHost::start(const std::wstring& modulePath, REFCLSID driverClass,
                             const FrameworkHostOptions& options,
                             std::unique_ptr<FrameworkHost>& host) {
    host.reset();
    if (modulePath.empty() || options.queueThreads == 0) {
        return E_INVALIDARG;
    }
    std::unique_ptr<FrameworkHost> made;
    try {
        auto state = std::make_unique<State>();
        state->context = std::make_shared<Driver::Context>();
        state->context->config = {options.instanceId, options.propertyStoreFolder,
                                  options.queueThreads, options.propertyStoreFile};
        made.reset(new FrameworkHost(std::move(state)));
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    const ApartmentScope apartment;
    if (FAILED(apartment.result())) {
        made->state->stopped = true;
        return apartment.result();
    }
    std::lock_guard<std::mutex> hold(made->state->callbacks);
    const HRESULT started = made->state->start(modulePath, driverClass);
    if (SUCCEEDED(started)) {
        host = std::move(made);
    } else {
        made->state->stopped = true;  // State::start left nothing to stop
    }
    return started;
}

HRESULT FrameworkHost::prepareHardware() {
    return state->onDevice([this](Device* target) {
        IPnpCallbackHardware* const hardware = target->hardwareCallback();
        const HRESULT result = hardware != nullptr ? hardware->OnPrepareHardware(target) : S_OK;
        state->prepared = SUCCEEDED(result);
        state->enteredSincePreparation = false;
        return result;
    });
}

HRESULT FrameworkHost::enterD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE previousState) {
    return state->onDevice([&](Device* target) {
        if (previousState == WdfPowerDeviceInvalid) {
            previousState = state->enteredSincePreparation ? WdfPowerDeviceD3 : WdfPowerDeviceD3Final;
        }
        state->enteredSincePreparation = true;
        const HRESULT result = state->powerCallback(target, action, [&](IPnpCallback* pnp) {
            return pnp->OnD0Entry(target, previousState);
        });
        state->inD0 = SUCCEEDED(result);
        return result;
    });
}

HRESULT FrameworkHost::exitD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE targetState) {
    return state->onDevice([&](Device* target) {
        if (targetState == WdfPowerDeviceInvalid) {
            const bool dx = action == PowerActionSleep || action == PowerActionHibernate;
            targetState = dx ? WdfPowerDeviceD3 : WdfPowerDeviceD3Final;
        }
        // The device is out of D0 whatever the driver answers.
        state->inD0 = false;
        return state->powerCallback(target, action, [&](IPnpCallback* pnp) {
            return pnp->OnD0Exit(target, targetState);
        });
    });
}

HRESULT FrameworkHost::queryRemove() {
    return state->unsynchronised([](Device* target) {
        IPnpCallback* const pnp = target->pnpCallback();
        return pnp != nullptr ? pnp->OnQueryRemove(target) : S_OK;
    });
}

HRESULT FrameworkHost::queryStop() {
    return state->unsynchronised([](Device* target) {
        IPnpCallback* const pnp = target->pnpCallback();
        return pnp != nullptr ? pnp->OnQueryStop(target) : S_OK;
    });
}

void FrameworkHost::surpriseRemoval() {
    state->unsynchronised([](Device* target) {
        if (IPnpCallback* const pnp = target->pnpCallback()) {
            pnp->OnSurpriseRemoval(target);
        }
        return S_OK;
    });
}

// IRP_MN_CANCEL_REMOVE_DEVICE and IRP_MN_CANCEL_STOP_DEVICE have no framework
// callback ("WDM IRPs and KMDF Event Callback Functions" lists none for either, and
// UMDF's IPnpCallback has no such method): the framework lets go of the power
// reference that kept the device in D0 during the query and is started again. The
// stand-in keeps no such reference, so nothing is left to do.
void FrameworkHost::cancelQueryRemove() {}

void FrameworkHost::cancelQueryStop() {}

HRESULT FrameworkHost::releaseHardware() {
    std::lock_guard<std::mutex> hold(state->callbacks);
    const ApartmentScope apartment;
    if (FAILED(apartment.result())) {
        return apartment.result();
    }
    return state->releaseHardware();
}

HRESULT FrameworkHost::createFile(ComPtr<IWDFFile>& file) {
    file.reset();
    std::lock_guard<std::mutex> hold(state->callbacks);
    const ComPtr<Device> target = state->device();
    if (!target) {
        return E_UNEXPECTED;
    }
    ComPtr<File> made;
    const HRESULT created = File::create(target, made);
    if (FAILED(created)) {
        return created;
    }
    try {
        std::lock_guard<std::mutex> files(state->filesLock);
        state->files.emplace(made.get(), State::OpenFile{made, false});
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    file = ComPtr<IWDFFile>(made);
    return S_OK;
}

void FrameworkHost::cleanupFile(IWDFFile* file) {
    std::lock_guard<std::mutex> hold(state->callbacks);
    const ApartmentScope apartment;
    if (FAILED(apartment.result())) {
        return;
    }
    state->cleanUp(file);
}

void FrameworkHost::closeFile(ComPtr<IWDFFile>& file) {
    {
        std::lock_guard<std::mutex> hold(state->callbacks);
        const ApartmentScope apartment;
        if (file && SUCCEEDED(apartment.result())) {
            state->close(file.get());
        }
    }
    file.reset();
}

HRESULT FrameworkHost::deviceIoControl(IWDFFile* file, ULONG controlCode, const void* input,
                                       size_t inputSize, void* output, size_t outputSize,
                                       size_t* information) {
    if (information != nullptr) {
        *information = 0;
    }
    if (file == nullptr || (input == nullptr && inputSize != 0) ||
        (output == nullptr && outputSize != 0)) {
        return E_INVALIDARG;
    }
    ComPtr<File> target;
    {
        std::lock_guard<std::mutex> hold(state->filesLock);
        const auto found = state->files.find(file);
        // A cleaned-up file is one whose last handle has closed: no request comes on it.
        if (found == state->files.end() || found->second.cleanedUp) {
            return E_HANDLE;
        }
        target = found->second.file;
    }
    const ComPtr<Device> device = state->device();
    const ComPtr<Queue> queue = device ? device->defaultQueue() : ComPtr<Queue>();
    if (!queue) {
        return E_UNEXPECTED;
    }
    std::shared_ptr<framework::Completion> completion;
    try {
        completion = std::make_shared<framework::Completion>();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    ComPtr<Request> request;
    const HRESULT created = Request::create(
        queue, target, {controlCode, input, inputSize, output, outputSize}, completion, request);
    if (FAILED(created)) {
        return created;
    }
    // Checked again and submitted under the files' lock, so that a cleanup either
    // finds the request waiting in the queue, and cancels it, or comes first and
    // keeps it out.
    HRESULT taken = E_HANDLE;
    {
        std::lock_guard<std::mutex> hold(state->filesLock);
        const auto found = state->files.find(file);
        if (found == state->files.end() || found->second.cleanedUp) {
            request->refuse();
        } else {
            taken = queue->submit(request);
        }
    }
    request.reset();
    if (FAILED(taken)) {
        return taken;
    }
    size_t given = 0;
    const HRESULT status = completion->wait(given);
    if (information != nullptr) {
        *information = given;
    }
    return status;
}

FrameworkHost::DeviceSettings FrameworkHost::deviceSettings() const {
    std::lock_guard<std::mutex> hold(state->callbacks);
    return state->settings;
}

HRESULT FrameworkHost::stop() {
    std::lock_guard<std::mutex> hold(state->callbacks);
    return state->stop();
}

namespace {

// What the framework holds of a driver object that answers none of its callbacks.
class NoCallbacks final : public torven::ComObject<NoCallbacks, IUnknown> {};

}  // namespace

HRESULT createDetachedDevice(const FrameworkHostOptions& options,
                             torven::ComPtr<IWDFDevice>& device) {
    device.reset();
    torven::ComPtr<NoCallbacks> callbacks(torven::newComObject<NoCallbacks>());
    if (!callbacks) {
        return E_OUTOFMEMORY;
    }
    framework::DeviceConfig config;
    config.instanceId = options.instanceId;
    config.propertyStoreFolder = options.propertyStoreFolder;
    config.propertyStoreFile = options.propertyStoreFile;
    torven::ComPtr<framework::Device> made;
    const HRESULT result = framework::Device::create(config, callbacks.get(), made);
    if (SUCCEEDED(result)) {
        device = made;
    }
    return result;
}

}  // namespace standin
