// The setup API: device information sets of device interfaces, their paths, and the
// display name of the device behind an interface.
//
// On Windows this is the SDK's setupapi.h. Elsewhere the names are declared here and
// the stand-in library answers them from the table of device interfaces the host
// fills (standin/DeviceInterfaces.h). Sizes in bytes count sizeof(WCHAR), which is 4
// on Linux: a buffer of n bytes holds half as many characters as on Windows.
#pragma once

#include <platform/Kernel.h>

#ifdef _WIN32

#include <setupapi.h>

#if defined(__MINGW32__)
// mingw-w64's ndisguid.h includes initguid.h and so defines its GUIDs in every unit
// that includes it. Included here, it defines GUID_NDIS_LAN_CLASS once, before any
// later include could; INITGUID is then put back as it was.
#ifdef INITGUID
#include <ddk/ndisguid.h>
#else
#include <ddk/ndisguid.h>
#undef INITGUID
#include <guiddef.h>
#endif
#else
// Storage as for the two below.
EXTERN_C const GUID DECLSPEC_SELECTANY GUID_NDIS_LAN_CLASS = {
    0xad498944, 0x762f, 0x11d0, {0x8d, 0xcb, 0x00, 0xc0, 0x4f, 0xc3, 0x35, 0x8c}};
#endif

// The SDK's headers declare these two but give them storage only in units that
// include initguid.h first, and no import library the driver links holds them.
// Selectany storage as INITGUID would give it, so every unit may define them; a unit
// that defines INITGUID and includes winioctl.h, ntddser.h or devpkey.h defines them
// itself and must not include this header as well.
EXTERN_C const GUID DECLSPEC_SELECTANY GUID_DEVINTERFACE_COMPORT = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
EXTERN_C const DEVPROPKEY DECLSPEC_SELECTANY DEVPKEY_Device_FriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

#else

#ifndef ERROR_INVALID_DATA
#define ERROR_INVALID_DATA 13L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_INVALID_FLAGS
#define ERROR_INVALID_FLAGS 1004L
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif

typedef BYTE* PBYTE;

typedef PVOID HDEVINFO;

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// cbSize is sizeof this structure, the fixed part only; the path runs on past
// DevicePath[0] to the end of the caller's buffer.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

typedef ULONG DEVPROPTYPE;
typedef ULONG DEVPROPID;

typedef struct _DEVPROPKEY {
    GUID fmtid;
    DEVPROPID pid;
} DEVPROPKEY, *PDEVPROPKEY;

#define DEVPROP_TYPE_STRING 0x00000012

#define DIGCF_DEFAULT 0x00000001
#define DIGCF_PRESENT 0x00000002
#define DIGCF_ALLCLASSES 0x00000004
#define DIGCF_PROFILE 0x00000008
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

TORVEN_PLATFORM_API const GUID GUID_NDIS_LAN_CLASS;
TORVEN_PLATFORM_API const GUID GUID_DEVINTERFACE_COMPORT;
TORVEN_PLATFORM_API const DEVPROPKEY DEVPKEY_Device_FriendlyName;

// The stand-in knows devices only through their interfaces, so it makes sets of
// interfaces alone (DIGCF_DEVICEINTERFACE; without it the set is empty), knows no
// default interface (with DIGCF_DEFAULT the set is empty) and selects by no
// enumerator (a non-null Enumerator fails with ERROR_NOT_SUPPORTED).
TORVEN_PLATFORM_API HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid,
                                                         PCWSTR Enumerator, HWND hwndParent,
                                                         DWORD Flags);
TORVEN_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const GUID* InterfaceClassGuid,
    DWORD MemberIndex, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// DeviceInfoData is filled only when the call succeeds. Its ClassGuid is GUID_NULL:
// the stand-in's devices belong to no setup class.
TORVEN_PLATFORM_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(
    HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
    DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize, PSP_DEVINFO_DATA DeviceInfoData);
// Of the device properties only DEVPKEY_Device_FriendlyName exists.
TORVEN_PLATFORM_API BOOL WINAPI SetupDiGetDevicePropertyW(
    HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData, const DEVPROPKEY* PropertyKey,
    DEVPROPTYPE* PropertyType, PBYTE PropertyBuffer, DWORD PropertyBufferSize,
    PDWORD RequiredSize, DWORD Flags);
TORVEN_PLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

#endif  // _WIN32
