// Our declarations of the framework, the sensor class extension and the portable-device
// containers against the facts of Microsoft's published headers (the tables in
// TORVEN_ABI_DIR), read at run time: each method's vtable slot, return and parameter
// types, each interface's base and identifier, each class identifier, each member of
// the framework's enumerations, and the version the built module exports. A framework
// built against the kit calls by slot, so a difference here is a crash there.
//
// Slots are read with the Itanium C++ ABI that GCC and Clang use here: a pointer to a
// virtual member function holds 1 + the byte offset of its slot.
#include <platform/Com.h>
#include <platform/ComBase.h>
#include <platform/PortableDevice.h>
#include <platform/Sensors.h>
#include <platform/Umdf.h>

#include <gtest/gtest.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace {

// ---- What we declare ----

template <typename T>
struct Tag {};

std::string demangled(const std::type_index& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string text = status == 0 ? name.get() : type.name();
    // Tag<...> around every type: show what is inside.
    const std::string prefix = "(anonymous namespace)::Tag<";
    if (text.rfind(prefix, 0) == 0 && text.back() == '>') {
        text = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    }
    return text;
}

struct Signature {
    std::type_index returns;
    std::vector<std::type_index> parameters;
};

template <typename R, typename C, typename... A>
Signature signatureOf(R (C::*)(A...)) {
    return {typeid(Tag<R>), {std::type_index(typeid(Tag<A>))...}};
}

template <typename R, typename C, typename... A>
std::type_index declaringClassOf(R (C::*)(A...)) {
    return typeid(Tag<C>);
}

// The slot of a virtual method, or -1 for a method that is not virtual.
template <typename M>
long slotOf(M pointer) {
    struct Itanium {
        std::uintptr_t function;
        std::ptrdiff_t adjustment;
    } raw{};
    static_assert(sizeof pointer == sizeof raw, "not the Itanium member-pointer layout");
    std::memcpy(&raw, &pointer, sizeof raw);
    if ((raw.function & 1) == 0 || raw.adjustment != 0) {
        return -1;
    }
    return static_cast<long>((raw.function - 1) / sizeof(void*));
}

struct DeclaredMethod {
    std::string interfaceName;
    std::string method;
    long slot;
    Signature signature;
    std::type_index declaredOn;
    std::type_index interfaceType;
};

#define METHOD(Interface, Method)                                                 \
    DeclaredMethod {                                                              \
        #Interface, #Method, slotOf(&Interface::Method), signatureOf(&Interface::Method), \
            declaringClassOf(&Interface::Method), typeid(Tag<Interface>)          \
    }

struct DeclaredInterface {
    std::string name;
    IID iid;
    std::string base;
    bool derivesFromBase;
};

#define INTERFACE(Interface, Base) \
    DeclaredInterface { #Interface, torven::iidOf<Interface>(), #Base, std::is_base_of_v<Base, Interface> }

struct DeclaredMember {
    std::string enumeration;
    std::string member;
    long long value;
    bool ofThatEnumeration;
};

#define MEMBER(Enumeration, Member)                                           \
    DeclaredMember {                                                          \
        #Enumeration, #Member, static_cast<long long>(Member),                \
            std::is_same_v<std::remove_cv_t<decltype(Member)>, Enumeration> \
    }

const std::vector<DeclaredInterface>& declaredInterfaces() {
    static const std::vector<DeclaredInterface> all = {
        INTERFACE(IDriverEntry, IUnknown),
        INTERFACE(IPnpCallbackHardware, IUnknown),
        INTERFACE(IPnpCallback, IUnknown),
        INTERFACE(IFileCallbackCleanup, IUnknown),
        INTERFACE(IQueueCallbackDeviceIoControl, IUnknown),
        INTERFACE(IObjectCleanup, IUnknown),
        INTERFACE(IWDFObject, IUnknown),
        INTERFACE(IWDFDriver, IWDFObject),
        INTERFACE(IWDFDeviceInitialize, IUnknown),
        INTERFACE(IWDFDevice, IWDFObject),
        INTERFACE(IWDFDevice2, IWDFDevice),
        INTERFACE(IWDFIoQueue, IWDFObject),
        INTERFACE(IWDFMemory, IWDFObject),
        INTERFACE(IWDFIoRequest, IWDFObject),
        INTERFACE(IWDFFile, IWDFObject),
        INTERFACE(IWDFNamedPropertyStore, IUnknown),
        INTERFACE(ISensorDriver, IUnknown),
        INTERFACE(ISensorClassExtension, IUnknown),
        INTERFACE(IPortableDeviceValues, IUnknown),
        INTERFACE(IPortableDeviceKeyCollection, IUnknown),
        INTERFACE(IPortableDeviceValuesCollection, IUnknown),
    };
    return all;
}

const std::vector<DeclaredMethod>& declaredMethods() {
    static const std::vector<DeclaredMethod> all = {
        METHOD(IDriverEntry, OnInitialize),
        METHOD(IDriverEntry, OnDeviceAdd),
        METHOD(IDriverEntry, OnDeinitialize),
        METHOD(IPnpCallbackHardware, OnPrepareHardware),
        METHOD(IPnpCallbackHardware, OnReleaseHardware),
        METHOD(IPnpCallback, OnD0Entry),
        METHOD(IPnpCallback, OnD0Exit),
        METHOD(IPnpCallback, OnSurpriseRemoval),
        METHOD(IPnpCallback, OnQueryRemove),
        METHOD(IPnpCallback, OnQueryStop),
        METHOD(IFileCallbackCleanup, OnCleanupFile),
        METHOD(IQueueCallbackDeviceIoControl, OnDeviceIoControl),
        METHOD(IObjectCleanup, OnCleanup),

        METHOD(IWDFObject, DeleteWdfObject),
        METHOD(IWDFObject, AssignContext),
        METHOD(IWDFObject, RetrieveContext),
        METHOD(IWDFObject, AcquireLock),
        METHOD(IWDFObject, ReleaseLock),

        METHOD(IWDFDriver, CreateDevice),
        METHOD(IWDFDriver, CreateWdfObject),
        METHOD(IWDFDriver, CreatePreallocatedWdfMemory),
        METHOD(IWDFDriver, CreateWdfMemory),
        METHOD(IWDFDriver, IsVersionAvailable),
        METHOD(IWDFDriver, RetrieveVersionString),

        METHOD(IWDFDeviceInitialize, SetFilter),
        METHOD(IWDFDeviceInitialize, SetLockingConstraint),
        METHOD(IWDFDeviceInitialize, RetrieveDevicePropertyStore),
        METHOD(IWDFDeviceInitialize, SetPowerPolicyOwnership),
        METHOD(IWDFDeviceInitialize, AutoForwardCreateCleanupClose),
        METHOD(IWDFDeviceInitialize, RetrieveDeviceInstanceId),
        METHOD(IWDFDeviceInitialize, SetPnpCapability),
        METHOD(IWDFDeviceInitialize, GetPnpCapability),

        METHOD(IWDFDevice, RetrieveDevicePropertyStore),
        METHOD(IWDFDevice, GetDriver),
        METHOD(IWDFDevice, RetrieveDeviceInstanceId),
        METHOD(IWDFDevice, GetDefaultIoTarget),
        METHOD(IWDFDevice, CreateWdfFile),
        METHOD(IWDFDevice, GetDefaultIoQueue),
        METHOD(IWDFDevice, CreateIoQueue),
        METHOD(IWDFDevice, CreateDeviceInterface),
        METHOD(IWDFDevice, AssignDeviceInterfaceState),
        METHOD(IWDFDevice, RetrieveDeviceName),
        METHOD(IWDFDevice, PostEvent),
        METHOD(IWDFDevice, ConfigureRequestDispatching),
        METHOD(IWDFDevice, SetPnpState),
        METHOD(IWDFDevice, GetPnpState),
        METHOD(IWDFDevice, CommitPnpState),
        METHOD(IWDFDevice, CreateRequest),
        METHOD(IWDFDevice, CreateSymbolicLink),

        METHOD(IWDFDevice2, AssignS0IdleSettings),
        METHOD(IWDFDevice2, StopIdle),
        METHOD(IWDFDevice2, ResumeIdle),
        METHOD(IWDFDevice2, CreateSymbolicLinkWithReferenceString),
        METHOD(IWDFDevice2, RegisterRemoteInterfaceNotification),
        METHOD(IWDFDevice2, CreateRemoteInterface),
        METHOD(IWDFDevice2, CreateRemoteTarget),
        METHOD(IWDFDevice2, GetDeviceStackIoTypePreference),
        METHOD(IWDFDevice2, AssignSxWakeSettings),
        METHOD(IWDFDevice2, GetSystemPowerAction),

        METHOD(IWDFIoQueue, GetDevice),
        METHOD(IWDFIoQueue, ConfigureRequestDispatching),
        METHOD(IWDFIoQueue, GetState),
        METHOD(IWDFIoQueue, RetrieveNextRequest),
        METHOD(IWDFIoQueue, RetrieveNextRequestByFileObject),
        METHOD(IWDFIoQueue, Start),
        METHOD(IWDFIoQueue, Stop),
        METHOD(IWDFIoQueue, StopSynchronously),
        METHOD(IWDFIoQueue, Drain),
        METHOD(IWDFIoQueue, DrainSynchronously),
        METHOD(IWDFIoQueue, Purge),
        METHOD(IWDFIoQueue, PurgeSynchronously),

        METHOD(IWDFMemory, CopyFromMemory),
        METHOD(IWDFMemory, CopyToBuffer),
        METHOD(IWDFMemory, CopyFromBuffer),
        METHOD(IWDFMemory, GetSize),
        METHOD(IWDFMemory, GetDataBuffer),
        METHOD(IWDFMemory, SetBuffer),

        METHOD(IWDFIoRequest, CompleteWithInformation),
        METHOD(IWDFIoRequest, SetInformation),
        METHOD(IWDFIoRequest, Complete),
        METHOD(IWDFIoRequest, SetCompletionCallback),
        METHOD(IWDFIoRequest, GetType),
        METHOD(IWDFIoRequest, GetCreateParameters),
        METHOD(IWDFIoRequest, GetReadParameters),
        METHOD(IWDFIoRequest, GetWriteParameters),
        METHOD(IWDFIoRequest, GetDeviceIoControlParameters),
        METHOD(IWDFIoRequest, GetOutputMemory),
        METHOD(IWDFIoRequest, GetInputMemory),
        METHOD(IWDFIoRequest, MarkCancelable),
        METHOD(IWDFIoRequest, UnmarkCancelable),
        METHOD(IWDFIoRequest, CancelSentRequest),
        METHOD(IWDFIoRequest, ForwardToIoQueue),
        METHOD(IWDFIoRequest, Send),
        METHOD(IWDFIoRequest, GetFileObject),
        METHOD(IWDFIoRequest, FormatUsingCurrentType),
        METHOD(IWDFIoRequest, GetRequestorProcessId),
        METHOD(IWDFIoRequest, GetIoQueue),
        METHOD(IWDFIoRequest, Impersonate),
        METHOD(IWDFIoRequest, IsFrom32BitProcess),
        METHOD(IWDFIoRequest, GetCompletionParams),

        METHOD(IWDFFile, RetrieveFileName),
        METHOD(IWDFFile, GetDevice),

        METHOD(IWDFNamedPropertyStore, GetNamedValue),
        METHOD(IWDFNamedPropertyStore, SetNamedValue),
        METHOD(IWDFNamedPropertyStore, GetNameCount),
        METHOD(IWDFNamedPropertyStore, GetNameAt),

        METHOD(ISensorDriver, OnGetSupportedSensorObjects),
        METHOD(ISensorDriver, OnGetSupportedProperties),
        METHOD(ISensorDriver, OnGetSupportedDataFields),
        METHOD(ISensorDriver, OnGetSupportedEvents),
        METHOD(ISensorDriver, OnGetProperties),
        METHOD(ISensorDriver, OnGetDataFields),
        METHOD(ISensorDriver, OnSetProperties),
        METHOD(ISensorDriver, OnClientConnect),
        METHOD(ISensorDriver, OnClientDisconnect),
        METHOD(ISensorDriver, OnClientSubscribeToEvents),
        METHOD(ISensorDriver, OnClientUnsubscribeFromEvents),
        METHOD(ISensorDriver, OnProcessWpdMessage),

        METHOD(ISensorClassExtension, Initialize),
        METHOD(ISensorClassExtension, Uninitialize),
        METHOD(ISensorClassExtension, ProcessIoControl),
        METHOD(ISensorClassExtension, PostEvent),
        METHOD(ISensorClassExtension, PostStateChange),
        METHOD(ISensorClassExtension, CleanupFile),

        METHOD(IPortableDeviceValues, GetCount),
        METHOD(IPortableDeviceValues, GetAt),
        METHOD(IPortableDeviceValues, SetValue),
        METHOD(IPortableDeviceValues, GetValue),
        METHOD(IPortableDeviceValues, SetStringValue),
        METHOD(IPortableDeviceValues, GetStringValue),
        METHOD(IPortableDeviceValues, SetUnsignedIntegerValue),
        METHOD(IPortableDeviceValues, GetUnsignedIntegerValue),
        METHOD(IPortableDeviceValues, SetSignedIntegerValue),
        METHOD(IPortableDeviceValues, GetSignedIntegerValue),
        METHOD(IPortableDeviceValues, SetUnsignedLargeIntegerValue),
        METHOD(IPortableDeviceValues, GetUnsignedLargeIntegerValue),
        METHOD(IPortableDeviceValues, SetSignedLargeIntegerValue),
        METHOD(IPortableDeviceValues, GetSignedLargeIntegerValue),
        METHOD(IPortableDeviceValues, SetFloatValue),
        METHOD(IPortableDeviceValues, GetFloatValue),
        METHOD(IPortableDeviceValues, SetErrorValue),
        METHOD(IPortableDeviceValues, GetErrorValue),
        METHOD(IPortableDeviceValues, SetKeyValue),
        METHOD(IPortableDeviceValues, GetKeyValue),
        METHOD(IPortableDeviceValues, SetBoolValue),
        METHOD(IPortableDeviceValues, GetBoolValue),
        METHOD(IPortableDeviceValues, SetIUnknownValue),
        METHOD(IPortableDeviceValues, GetIUnknownValue),
        METHOD(IPortableDeviceValues, SetGuidValue),
        METHOD(IPortableDeviceValues, GetGuidValue),
        METHOD(IPortableDeviceValues, SetBufferValue),
        METHOD(IPortableDeviceValues, GetBufferValue),
        METHOD(IPortableDeviceValues, SetIPortableDeviceValuesValue),
        METHOD(IPortableDeviceValues, GetIPortableDeviceValuesValue),
        METHOD(IPortableDeviceValues, SetIPortableDevicePropVariantCollectionValue),
        METHOD(IPortableDeviceValues, GetIPortableDevicePropVariantCollectionValue),
        METHOD(IPortableDeviceValues, SetIPortableDeviceKeyCollectionValue),
        METHOD(IPortableDeviceValues, GetIPortableDeviceKeyCollectionValue),
        METHOD(IPortableDeviceValues, SetIPortableDeviceValuesCollectionValue),
        METHOD(IPortableDeviceValues, GetIPortableDeviceValuesCollectionValue),
        METHOD(IPortableDeviceValues, RemoveValue),
        METHOD(IPortableDeviceValues, CopyValuesFromPropertyStore),
        METHOD(IPortableDeviceValues, CopyValuesToPropertyStore),
        METHOD(IPortableDeviceValues, Clear),

        METHOD(IPortableDeviceKeyCollection, GetCount),
        METHOD(IPortableDeviceKeyCollection, GetAt),
        METHOD(IPortableDeviceKeyCollection, Add),
        METHOD(IPortableDeviceKeyCollection, Clear),
        METHOD(IPortableDeviceKeyCollection, RemoveAt),

        METHOD(IPortableDeviceValuesCollection, GetCount),
        METHOD(IPortableDeviceValuesCollection, GetAt),
        METHOD(IPortableDeviceValuesCollection, Add),
        METHOD(IPortableDeviceValuesCollection, Clear),
        METHOD(IPortableDeviceValuesCollection, RemoveAt),
    };
    return all;
}

const std::vector<DeclaredMember>& declaredMembers() {
    static const std::vector<DeclaredMember> all = {
        MEMBER(WDF_CALLBACK_CONSTRAINT, None),
        MEMBER(WDF_CALLBACK_CONSTRAINT, WdfDeviceLevel),
        MEMBER(WDF_CALLBACK_CONSTRAINT, WdfLevelReserved),
        MEMBER(WDF_CALLBACK_CONSTRAINT, WdfLevelMaximum),
        MEMBER(WDF_TRI_STATE, WdfUseDefault),
        MEMBER(WDF_TRI_STATE, WdfFalse),
        MEMBER(WDF_TRI_STATE, WdfTrue),
        MEMBER(WDF_IO_QUEUE_DISPATCH_TYPE, WdfIoQueueDispatchSequential),
        MEMBER(WDF_IO_QUEUE_DISPATCH_TYPE, WdfIoQueueDispatchParallel),
        MEMBER(WDF_IO_QUEUE_DISPATCH_TYPE, WdfIoQueueDispatchManual),
        MEMBER(WDF_IO_QUEUE_DISPATCH_TYPE, WdfIoQueueDispatchMaximum),
        MEMBER(WDF_IO_QUEUE_STATE, WdfIoQueueAcceptRequests),
        MEMBER(WDF_IO_QUEUE_STATE, WdfIoQueueDispatchRequests),
        MEMBER(WDF_IO_QUEUE_STATE, WdfIoQueueNoRequests),
        MEMBER(WDF_IO_QUEUE_STATE, WdfIoQueueDriverNoRequests),
        MEMBER(WDF_IO_QUEUE_STATE, WdfIoQueuePnpHeld),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestUndefined),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestCreate),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestCleanup),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestRead),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestWrite),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestDeviceIoControl),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestClose),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestUsb),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestOther),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestInternalIoctl),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestTypeNoFormat),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestFlushBuffers),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestQueryInformation),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestSetInformation),
        MEMBER(WDF_REQUEST_TYPE, WdfRequestMaximum),
        MEMBER(WDF_PNP_STATE, WdfPnpStateInvalid),
        MEMBER(WDF_PNP_STATE, WdfPnpStateDisabled),
        MEMBER(WDF_PNP_STATE, WdfPnpStateFailed),
        MEMBER(WDF_PNP_STATE, WdfPnpStateRemoved),
        MEMBER(WDF_PNP_STATE, WdfPnpStateResourcesChanged),
        MEMBER(WDF_PNP_STATE, WdfPnpStateDontDisplayInUI),
        MEMBER(WDF_PNP_STATE, WdfPnpStateNotDisableable),
        MEMBER(WDF_PNP_STATE, WdfPnpStateMaximum),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapInvalid),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapLockSupported),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapEjectSupported),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapRemovable),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapDockDevice),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapSurpriseRemovalOk),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapNoDisplayInUI),
        MEMBER(WDF_PNP_CAPABILITY, WdfPnpCapMaximum),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceInvalid),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceD0),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceD1),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceD2),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceD3),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceD3Final),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDevicePrepareForHibernation),
        MEMBER(WDF_POWER_DEVICE_STATE, WdfPowerDeviceMaximum),
        MEMBER(WDF_EVENT_TYPE, WdfEventReserved),
        MEMBER(WDF_EVENT_TYPE, WdfEventBroadcast),
        MEMBER(WDF_EVENT_TYPE, WdfEventMaximum),
        MEMBER(WDF_PROPERTY_STORE_RETRIEVE_FLAGS, WdfPropertyStoreNormal),
        MEMBER(WDF_PROPERTY_STORE_RETRIEVE_FLAGS, WdfPropertyStoreCreateIfMissing),
        MEMBER(WDF_PROPERTY_STORE_RETRIEVE_FLAGS, WdfPropertyStoreCreateVolatile),
        MEMBER(WDF_PROPERTY_STORE_RETRIEVE_FLAGS, WdfPropertyStoreRetrieveFlagsMask),
        MEMBER(WDF_PROPERTY_STORE_DISPOSITION, CreatedNewStore),
        MEMBER(WDF_PROPERTY_STORE_DISPOSITION, OpenedExistingStore),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, IdleCapsInvalid),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, IdleCannotWakeFromS0),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, IdleCanWakeFromS0),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES, IdleUsbSelectiveSuspend),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_USER_CONTROL, IdleUserControlInvalid),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_USER_CONTROL, IdleDoNotAllowUserControl),
        MEMBER(WDF_POWER_POLICY_S0_IDLE_USER_CONTROL, IdleAllowUserControl),
        MEMBER(WDF_POWER_POLICY_SX_WAKE_USER_CONTROL, WakeUserControlInvalid),
        MEMBER(WDF_POWER_POLICY_SX_WAKE_USER_CONTROL, WakeDoNotAllowUserControl),
        MEMBER(WDF_POWER_POLICY_SX_WAKE_USER_CONTROL, WakeAllowUserControl),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoUndefined),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoNeither),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoBuffered),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoDirect),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoBufferedOrDirect),
        MEMBER(WDF_DEVICE_IO_TYPE, WdfDeviceIoMaximum),
        MEMBER(POWER_ACTION, PowerActionNone),
        MEMBER(POWER_ACTION, PowerActionReserved),
        MEMBER(POWER_ACTION, PowerActionSleep),
        MEMBER(POWER_ACTION, PowerActionHibernate),
        MEMBER(POWER_ACTION, PowerActionShutdown),
        MEMBER(POWER_ACTION, PowerActionShutdownReset),
        MEMBER(POWER_ACTION, PowerActionShutdownOff),
        MEMBER(POWER_ACTION, PowerActionWarmEject),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceUnspecified),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceD0),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceD1),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceD2),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceD3),
        MEMBER(DEVICE_POWER_STATE, PowerDeviceMaximum),
        MEMBER(SECURITY_IMPERSONATION_LEVEL, SecurityAnonymous),
        MEMBER(SECURITY_IMPERSONATION_LEVEL, SecurityIdentification),
        MEMBER(SECURITY_IMPERSONATION_LEVEL, SecurityImpersonation),
        MEMBER(SECURITY_IMPERSONATION_LEVEL, SecurityDelegation),
    };
    return all;
}

// The class identifiers we declare, under the tables' names.
const std::map<std::string, CLSID>& declaredClasses() {
    static const std::map<std::string, CLSID> all = {
        {"SensorClassExtension", CLSID_SensorClassExtension},
        {"PortableDeviceValues", CLSID_PortableDeviceValues},
        {"PortableDeviceKeyCollection", CLSID_PortableDeviceKeyCollection},
        {"PortableDeviceValuesCollection", CLSID_PortableDeviceValuesCollection},
    };
    return all;
}

// ---- The tables' type names, as the types they name ----

// A type as the tables spell it: a name, then "*"s, perhaps "const " before. A
// top-level const of a parameter is no part of a function's type.
struct Shapes {
    std::vector<std::type_index> pointers;  // [n]: the type with n "*"s
    std::vector<std::type_index> constPointers;  // [n]: const type with n "*"s (n >= 1)
};

template <typename T>
Shapes shapesOf() {
    if constexpr (std::is_reference_v<T>) {
        return {{typeid(Tag<T>)}, {}};
    } else {
        return {{typeid(Tag<T>), typeid(Tag<T*>), typeid(Tag<T**>), typeid(Tag<T***>)},
                {typeid(Tag<T>), typeid(Tag<const T*>), typeid(Tag<const T**>)}};
    }
}

#define TYPE(Name) {#Name, shapesOf<Name>()}

const std::map<std::string, Shapes>& typeNames() {
    static const std::map<std::string, Shapes> all = {
        TYPE(void), TYPE(HRESULT), TYPE(BOOL), TYPE(BYTE), TYPE(USHORT), TYPE(ULONG),
        TYPE(LONG), TYPE(DWORD), TYPE(LONGLONG), TYPE(ULONGLONG), TYPE(SIZE_T),
        TYPE(ULONG_PTR), TYPE(FLOAT), TYPE(VARTYPE), TYPE(WCHAR), TYPE(GUID),
        TYPE(PROPERTYKEY), TYPE(PROPVARIANT), TYPE(PVOID), TYPE(LPWSTR), TYPE(PWSTR),
        TYPE(LPCWSTR), TYPE(PCWSTR), TYPE(LPGUID), TYPE(LPCGUID), TYPE(REFGUID),
        TYPE(REFPROPERTYKEY), TYPE(PWDFMEMORY_OFFSET), TYPE(UMDF_VERSION_DATA),
        TYPE(SensorState),
        TYPE(WDF_CALLBACK_CONSTRAINT), TYPE(WDF_TRI_STATE), TYPE(WDF_IO_QUEUE_DISPATCH_TYPE),
        TYPE(WDF_IO_QUEUE_STATE), TYPE(WDF_REQUEST_TYPE), TYPE(WDF_PNP_STATE),
        TYPE(WDF_PNP_CAPABILITY), TYPE(WDF_POWER_DEVICE_STATE), TYPE(WDF_EVENT_TYPE),
        TYPE(WDF_PROPERTY_STORE_RETRIEVE_FLAGS), TYPE(WDF_PROPERTY_STORE_DISPOSITION),
        TYPE(WDF_POWER_POLICY_S0_IDLE_CAPABILITIES), TYPE(WDF_POWER_POLICY_S0_IDLE_USER_CONTROL),
        TYPE(WDF_POWER_POLICY_SX_WAKE_USER_CONTROL), TYPE(WDF_DEVICE_IO_TYPE),
        TYPE(POWER_ACTION), TYPE(DEVICE_POWER_STATE), TYPE(SECURITY_IMPERSONATION_LEVEL),
        TYPE(IUnknown), TYPE(IWDFObject), TYPE(IWDFDriver), TYPE(IWDFDevice),
        TYPE(IWDFDeviceInitialize), TYPE(IWDFIoQueue), TYPE(IWDFIoRequest), TYPE(IWDFFile),
        TYPE(IWDFMemory), TYPE(IWDFNamedPropertyStore), TYPE(IWDFIoTarget),
        TYPE(IWDFRemoteTarget), TYPE(IWDFRemoteInterface), TYPE(IWDFRemoteInterfaceInitialize),
        TYPE(IWDFDriverCreatedFile), TYPE(IWDFRequestCompletionParams),
        TYPE(IRequestCallbackRequestCompletion), TYPE(IRequestCallbackCancel),
        TYPE(IQueueCallbackStateChange), TYPE(IImpersonateCallback), TYPE(IObjectCleanup),
        TYPE(IPortableDeviceValues), TYPE(IPortableDeviceKeyCollection),
        TYPE(IPortableDeviceValuesCollection), TYPE(IPortableDevicePropVariantCollection),
        TYPE(IPropertyStore),
    };
    return all;
}

// The type a table's spelling names, or false when the name is not one we know.
bool typeOf(std::string spelling, std::type_index& type, std::string& problem) {
    auto trim = [](std::string& text) {
        const auto first = text.find_first_not_of(' ');
        const auto last = text.find_last_not_of(' ');
        text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    };
    trim(spelling);
    bool isConst = false;
    if (spelling.rfind("const ", 0) == 0) {
        isConst = true;
        spelling = spelling.substr(6);
    }
    size_t stars = 0;
    trim(spelling);
    while (!spelling.empty() && spelling.back() == '*') {
        ++stars;
        spelling.pop_back();
        trim(spelling);
    }
    const auto found = typeNames().find(spelling);
    if (found == typeNames().end()) {
        problem = "the type \"" + spelling + "\" is not in this test's table of type names";
        return false;
    }
    const std::vector<std::type_index>& shapes =
        isConst && stars > 0 ? found->second.constPointers : found->second.pointers;
    if (stars >= shapes.size()) {
        problem = "no shape for \"" + spelling + "\" with " + std::to_string(stars) + " '*'";
        return false;
    }
    type = shapes[stars];
    return true;
}

// ---- The tables ----

std::filesystem::path abiFolder() { return TORVEN_ABI_DIR; }

std::vector<std::vector<std::string>> readTable(const std::string& name) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(abiFolder() / name);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::vector<std::string> fields;
        std::stringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t')) {
            fields.push_back(field);
        }
        if (!line.empty() && line.back() == '\t') {
            fields.emplace_back();
        }
        rows.push_back(fields);
    }
    return rows;
}

struct KitMethod {
    std::string interfaceName;
    std::string iid;
    std::string base;
    long slot;
    std::string method;
    std::string returns;
    std::vector<std::string> parameters;
};

std::vector<std::string> splitParameters(const std::string& text) {
    std::vector<std::string> out;
    std::string::size_type start = 0;
    while (start < text.size()) {
        const auto end = text.find(';', start);
        std::string one = text.substr(start, end == std::string::npos ? end : end - start);
        const auto first = one.find_first_not_of(' ');
        out.push_back(first == std::string::npos ? "" : one.substr(first));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return out;
}

// Every method of the three interface tables. One row of the framework's table holds
// two declarations run together in its return-type column, as
// "void *STDMETHODCALLTYPE GetDataBuffer( SIZE_T *BufferSize) = 0; virtual void": the
// header declares GetDataBuffer in that slot and the row's own method one slot on. The
// row is read as the two methods it stands for.
std::vector<KitMethod> kitMethods() {
    std::vector<KitMethod> methods;
    const std::regex runTogether(
        R"(^\s*(.*?)\s*STDMETHODCALLTYPE\s+(\w+)\s*\((.*)\)\s*=\s*0\s*;\s*virtual\s+(.*?)\s*$)");
    for (const char* table : {"umdf-1.9-interfaces.tsv", "sensor-class-extension-interfaces.tsv",
                              "portable-device-interfaces.tsv"}) {
        for (const auto& row : readTable(table)) {
            if (row.size() < 6) {
                ADD_FAILURE() << table << ": a row of " << row.size() << " fields";
                continue;
            }
            KitMethod method{row[0], row[1], row[2], std::stol(row[3]), row[4], row[5],
                             row.size() > 6 && !row[6].empty() ? splitParameters(row[6])
                                                              : std::vector<std::string>{}};
            std::smatch parts;
            if (std::regex_match(row[5], parts, runTogether)) {
                std::vector<std::string> parameters;
                for (std::string p : splitParameters(parts[3].str())) {
                    // "SIZE_T *BufferSize": the type without its name.
                    p = std::regex_replace(p, std::regex(R"(\s*\b\w+\s*$)"), "");
                    p = std::regex_replace(p, std::regex(R"(\s+\*)"), "*");
                    if (!p.empty()) {
                        parameters.push_back(p);
                    }
                }
                std::string returns = std::regex_replace(parts[1].str(), std::regex(R"(\s+\*)"), "*");
                methods.push_back({method.interfaceName, method.iid, method.base, method.slot,
                                   parts[2].str(), returns, parameters});
                method.returns = parts[4].str();
                method.slot += 1;
            }
            methods.push_back(method);
        }
    }
    return methods;
}

std::string textOf(const GUID& guid) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                  guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                  guid.Data4[6], guid.Data4[7]);
    return text;
}

class BinaryInterface : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::is_directory(abiFolder())) {
            GTEST_SKIP() << "the kit's tables are not at " << abiFolder()
                         << " (TORVEN_ABI_DIR); nothing to hold the declarations against";
        }
    }
};

TEST_F(BinaryInterface, EveryDeclaredMethodSitsInTheKitsSlotWithTheKitsTypes) {
    std::map<std::string, const DeclaredInterface*> interfaces;
    for (const DeclaredInterface& i : declaredInterfaces()) {
        interfaces[i.name] = &i;
    }
    std::map<std::pair<std::string, std::string>, const DeclaredMethod*> ours;
    for (const DeclaredMethod& m : declaredMethods()) {
        EXPECT_TRUE(interfaces.count(m.interfaceName)) << m.interfaceName << " is not in the interface table";
        ours[{m.interfaceName, m.method}] = &m;
    }
    std::set<std::pair<std::string, std::string>> kitsOwn;
    std::set<std::string> kitInterfaces;
    for (const KitMethod& kit : kitMethods()) {
        kitInterfaces.insert(kit.interfaceName);
        if (!interfaces.count(kit.interfaceName)) {
            continue;  // an interface the project does not declare
        }
        const std::string name = kit.interfaceName + "::" + kit.method;
        kitsOwn.insert({kit.interfaceName, kit.method});
        const auto found = ours.find({kit.interfaceName, kit.method});
        if (found == ours.end()) {
            ADD_FAILURE() << name << " (slot " << kit.slot << ") is the kit's and not declared";
            continue;
        }
        const DeclaredMethod& m = *found->second;
        EXPECT_EQ(m.declaredOn, m.interfaceType) << name << " is inherited, not declared there";
        EXPECT_EQ(m.slot, kit.slot) << name << " is in slot " << m.slot;
        std::type_index expected = typeid(void);
        std::string problem;
        if (!typeOf(kit.returns, expected, problem)) {
            ADD_FAILURE() << name << ": " << problem;
        } else {
            EXPECT_EQ(m.signature.returns, expected)
                << name << " returns " << demangled(m.signature.returns) << ", the kit's "
                << kit.returns;
        }
        if (m.signature.parameters.size() != kit.parameters.size()) {
            ADD_FAILURE() << name << " takes " << m.signature.parameters.size()
                          << " parameters, the kit's " << kit.parameters.size();
            continue;
        }
        for (size_t p = 0; p < kit.parameters.size(); ++p) {
            if (!typeOf(kit.parameters[p], expected, problem)) {
                ADD_FAILURE() << name << " parameter " << p + 1 << ": " << problem;
            } else {
                EXPECT_EQ(m.signature.parameters[p], expected)
                    << name << " parameter " << p + 1 << " is "
                    << demangled(m.signature.parameters[p]) << ", the kit's " << kit.parameters[p];
            }
        }
    }
    for (const DeclaredInterface& i : declaredInterfaces()) {
        EXPECT_TRUE(kitInterfaces.count(i.name)) << i.name << " is in none of the kit's tables";
    }
    for (const auto& [key, method] : ours) {
        EXPECT_TRUE(kitsOwn.count(key))
            << key.first << "::" << key.second << " is declared but not the kit's";
    }
}

TEST_F(BinaryInterface, EveryDeclaredInterfaceHasTheKitsBaseAndIdentifier) {
    std::map<std::string, std::pair<std::string, std::string>> kit;  // iid, base
    for (const KitMethod& m : kitMethods()) {
        kit[m.interfaceName] = {m.iid, m.base};
    }
    for (const DeclaredInterface& i : declaredInterfaces()) {
        const auto found = kit.find(i.name);
        if (found == kit.end()) {
            continue;  // said by the test above
        }
        EXPECT_EQ(textOf(i.iid), found->second.first) << i.name << "'s identifier";
        EXPECT_EQ(i.base, found->second.second) << i.name << "'s base";
        EXPECT_TRUE(i.derivesFromBase) << i.name << " does not derive from " << i.base;
    }
}

TEST_F(BinaryInterface, EveryDeclaredClassHasTheKitsIdentifier) {
    std::set<std::string> kit;
    for (const auto& row : readTable("coclasses.tsv")) {
        ASSERT_GE(row.size(), 2u);
        kit.insert(row[0]);
        const auto found = declaredClasses().find(row[0]);
        if (found != declaredClasses().end()) {
            EXPECT_EQ(textOf(found->second), row[1]) << "CLSID_" << row[0];
        }
    }
    for (const auto& [name, clsid] : declaredClasses()) {
        EXPECT_TRUE(kit.count(name)) << "CLSID_" << name << " is not in the kit's table";
    }
}

TEST_F(BinaryInterface, EveryMemberOfADeclaredEnumerationHasTheKitsValue) {
    std::map<std::string, std::map<std::string, std::string>> kit;
    for (const auto& row : readTable("umdf-1.9-enums.tsv")) {
        ASSERT_GE(row.size(), 3u);
        kit[row[0]][row[1]] = row[2];
    }
    // A value is a number, or members of the same enumeration joined with "|".
    auto valueOf = [&](const std::string& enumeration, const std::string& text) {
        long long value = 0;
        std::stringstream parts(text);
        std::string part;
        while (std::getline(parts, part, '|')) {
            part = std::regex_replace(part, std::regex(R"(^\s+|\s+$)"), "");
            if (!part.empty() && std::isdigit(static_cast<unsigned char>(part[0]))) {
                value |= std::stoll(part, nullptr, 0);
            } else {
                value |= std::stoll(kit[enumeration].at(part), nullptr, 0);
            }
        }
        return value;
    };
    std::map<std::string, std::map<std::string, long long>> ours;
    for (const DeclaredMember& m : declaredMembers()) {
        EXPECT_TRUE(m.ofThatEnumeration) << m.member << " is not a member of " << m.enumeration;
        ours[m.enumeration][m.member] = m.value;
    }
    for (const auto& [enumeration, members] : ours) {
        const auto found = kit.find(enumeration);
        if (found == kit.end()) {
            ADD_FAILURE() << enumeration << " is not in the kit's table";
            continue;
        }
        for (const auto& [member, text] : found->second) {
            const auto mine = members.find(member);
            if (mine == members.end()) {
                ADD_FAILURE() << enumeration << "::" << member << " is the kit's and not declared";
                continue;
            }
            EXPECT_EQ(mine->second, valueOf(enumeration, text)) << enumeration << "::" << member;
        }
        for (const auto& [member, value] : members) {
            EXPECT_TRUE(found->second.count(member))
                << enumeration << "::" << member << " is declared but not the kit's";
        }
    }
}

// The test's tables above must name everything the framework, sensor and
// portable-device headers declare, or a new declaration would go unchecked.
TEST_F(BinaryInterface, TheTablesAboveCoverEveryInterfaceAndFrameworkEnumerationDeclared) {
    const std::filesystem::path headers = std::filesystem::path(TORVEN_SOURCE_DIR) / "platform/include/platform";
    std::set<std::string> interfaces;
    for (const DeclaredInterface& i : declaredInterfaces()) {
        interfaces.insert(i.name);
    }
    std::set<std::string> enumerations;
    for (const DeclaredMember& m : declaredMembers()) {
        enumerations.insert(m.enumeration);
    }
    const std::regex interfaceDeclaration(R"(^struct\s+(\w+)\s*:\s*public\s+\w+\s*\{)");
    const std::regex enumDeclaration(R"(^typedef\s+enum\s+_?(\w+)\s*\{)");
    size_t seen = 0;
    for (const char* header : {"Umdf.h", "Sensors.h", "PortableDevice.h"}) {
        const std::filesystem::path path = headers / header;
        std::ifstream in(path);
        ASSERT_TRUE(in) << path;
        std::string line;
        while (std::getline(in, line)) {
            std::smatch found;
            if (std::regex_search(line, found, interfaceDeclaration)) {
                ++seen;
                EXPECT_TRUE(interfaces.count(found[1].str()))
                    << header << " declares " << found[1] << ", unchecked";
            }
            if (path.filename() == "Umdf.h" && std::regex_search(line, found, enumDeclaration)) {
                ++seen;
                EXPECT_TRUE(enumerations.count(found[1].str()))
                    << "Umdf.h declares " << found[1] << ", unchecked";
            }
        }
    }
    EXPECT_GT(seen, 0u) << "no declarations found under " << headers;
}

TEST_F(BinaryInterface, TheModuleExportsTheKitsVersionStructureForOneNine) {
    std::map<std::string, long> kit;
    for (const auto& row : readTable("umdf-1.9-version-data.tsv")) {
        ASSERT_GE(row.size(), 4u);
        ASSERT_EQ(row[2], "ULONG") << row[1];
        kit[row[1]] = std::stol(row[3]);
    }
    ASSERT_EQ(kit.size(), 3u);
    EXPECT_EQ(sizeof(UMDF_VERSION_DATA), kit.size() * sizeof(ULONG));

    void* module = dlopen(TORVEN_DRIVER_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    const void* exported = dlsym(module, "Microsoft_WDF_UMDF_Version");
    ASSERT_NE(exported, nullptr);
    Dl_info info{};
    void* entry = nullptr;
    ASSERT_NE(dladdr1(exported, &info, &entry, RTLD_DL_SYMENT), 0);
    const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->st_size, sizeof(UMDF_VERSION_DATA)) << "the export's size in bytes";
    ULONG fields[3];
    std::memcpy(fields, exported, sizeof fields);
    EXPECT_EQ(fields[0], kit["MajorNumber"]);
    EXPECT_EQ(fields[1], kit["MinorNumber"]);
    EXPECT_EQ(fields[2], kit["ServiceNumber"]);
    dlclose(module);
}

}  // namespace
