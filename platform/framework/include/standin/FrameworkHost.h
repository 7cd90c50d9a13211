// The stand-in framework's host: loads a driver module and drives it through its
// life as the framework would, one device at a time.
//
// Each method below runs one of the framework's callbacks to its end on the calling
// thread. Device add, preparation, D0 entry and exit, file cleanup and release are
// serialised with each other; surprise removal, query-remove and query-stop are not,
// as UMDF does not synchronise them with the other Plug and Play and power
// callbacks, and may run while one of those runs. Device I/O control requests are
// not serialised either: the default queue dispatches them on a pool of its own
// threads, several at once.
#pragma once

#include <platform/ComBase.h>
#include <platform/Umdf.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct FrameworkHostOptions {
    std::wstring instanceId;  // what RetrieveDeviceInstanceId answers
    // Where each device's named property store is kept, one file per instance
    // identifier; it survives a new host.
    std::wstring propertyStoreFolder;
    // When set, the device's store is this one file instead, wherever it lies.
    std::wstring propertyStoreFile;
    unsigned queueThreads = 4;  // the default queue's dispatch threads
};

class TORVEN_PLATFORM_API_CXX FrameworkHost {
public:
    // Loads the module with LoadLibraryW, asks DllGetClassObject for the class
    // object of driverClass, creates the driver's IDriverEntry through it, then
    // OnInitialize and OnDeviceAdd. Any failure is returned and nothing is left.
    static HRESULT start(const std::wstring& modulePath, REFCLSID driverClass,
                         const FrameworkHostOptions& options,
                         std::unique_ptr<FrameworkHost>& host);

    // Ends the device and the driver if stop() did not: releaseHardware() when the
    // hardware is prepared, then stop().
    ~FrameworkHost();

    FrameworkHost(const FrameworkHost&) = delete;
    FrameworkHost& operator=(const FrameworkHost&) = delete;

    // The Plug and Play and power callbacks. The framework makes them in this order:
    // preparation, then D0 entry from D3Final; sleep and hibernation as D0 exit to
    // D3 and entry from D3 with their system power action; query-remove and
    // query-stop while the device works; D0 exit to D3Final, then release. The
    // defaults below follow it, and releaseHardware() makes the D0 exit itself when
    // the device is still in D0. A test may still call them in another order, to
    // see what the driver does with one.
    HRESULT prepareHardware();
    // GetSystemPowerAction answers action while the callback runs. By default the
    // state left is the framework's: D3Final for the first entry after preparation,
    // D3 for a wake.
    HRESULT enterD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE previousState = WdfPowerDeviceInvalid);
    // By default the state entered is D3 for sleep and hibernation, D3Final otherwise.
    HRESULT exitD0(POWER_ACTION action, WDF_POWER_DEVICE_STATE targetState = WdfPowerDeviceInvalid);
    // These three run beside whatever other callback is running, from any thread, at
    // any time while the device exists, also after release. stop() waits for those
    // under way before the device goes, and they answer E_UNEXPECTED, or do nothing,
    // once it has begun to.
    HRESULT queryRemove();
    HRESULT queryStop();
    void surpriseRemoval();
    // Windows cancelling a granted query-remove or query-stop (a vetoed disable, an
    // update that backs out). The framework calls no driver callback for it: it only
    // takes the device back to its started state, still in D0. So these call nothing
    // in the driver; they are here so that a test says which removal did not come.
    void cancelQueryRemove();
    void cancelQueryStop();
    HRESULT releaseHardware();

    // A client's file: created, cleaned up (OnCleanupFile, once), closed (the
    // framework's last reference goes).
    HRESULT createFile(torven::ComPtr<IWDFFile>& file);
    void cleanupFile(IWDFFile* file);
    void closeFile(torven::ComPtr<IWDFFile>& file);

    // Sends a device I/O control request on the file through the default queue and
    // waits for its completion. Returns the completion status; information is what
    // the request was completed with. E_UNEXPECTED when there is no default queue.
    HRESULT deviceIoControl(IWDFFile* file, ULONG controlCode, const void* input,
                            size_t inputSize, void* output, size_t outputSize,
                            size_t* information);

    // What device add set on the device initialisation object; each stays empty
    // when the driver did not set it.
    struct DeviceSettings {
        std::optional<WDF_CALLBACK_CONSTRAINT> lockingConstraint;
        std::optional<BOOL> powerPolicyOwner;
        std::optional<WDF_TRI_STATE> autoForwardCreateCleanupClose;
    };
    DeviceSettings deviceSettings() const;

    // OnDeinitialize, the driver's and the class object's references given back,
    // then FreeLibrary once DllCanUnloadNow answers S_OK; S_FALSE, leaving the module
    // loaded, when it does not.
    HRESULT stop();

private:
    struct State;
    explicit FrameworkHost(std::unique_ptr<State> state) noexcept;
    std::unique_ptr<State> state;
};

// The framework methods called, by anyone, that the stand-in does not expect this
// driver to make ("IWDFDevice::CreateSymbolicLink"), in the order called since the
// process started or the last clear. Each answered E_NOTIMPL or did nothing.
TORVEN_PLATFORM_API_CXX std::vector<std::string> unexpectedFrameworkCalls();
TORVEN_PLATFORM_API_CXX void clearUnexpectedFrameworkCalls();

// A framework device outside any host, with no driver object behind it: its instance
// identifier and its named property store (in options.propertyStoreFolder) are
// those a host's device would have. No queue threads run for it.
TORVEN_PLATFORM_API_CXX HRESULT createDetachedDevice(const FrameworkHostOptions& options,
                                                     torven::ComPtr<IWDFDevice>& device);

}  // namespace standin
