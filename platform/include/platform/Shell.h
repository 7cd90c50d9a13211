// Shell folder lookup.
//
// The stand-in knows one folder, the system folder. Its path is the environment
// variable TORVEN_SYSTEM_FOLDER, taken as it is (even empty, so that a test can stand
// up any answer); without the variable it is the folder of the torven-platform library
// followed by "/system". The position library is then found at
// <system>/drivers/UMDF/LocationHelper.dll, the backslashes the driver appends being
// slashes to the stand-in's loader.
#pragma once

#include <platform/Com.h>
#include <platform/Kernel.h>

#ifdef _WIN32

#include <shlobj.h>

#else

#define MAX_PATH 260

#define CSIDL_SYSTEM 0x0025
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

typedef enum {
    SHGFP_TYPE_CURRENT = 0,
    SHGFP_TYPE_DEFAULT = 1,
} SHGFP_TYPE;

// path receives at most MAX_PATH characters with the terminator, and is emptied on
// failure. S_OK; E_INVALIDARG for a folder other than CSIDL_SYSTEM (the CSIDL_FLAG_
// bits are ignored), an unknown flag or a null path; E_FAIL when the folder's path is
// too long or is not UTF-8.
TORVEN_PLATFORM_API HRESULT WINAPI SHGetFolderPathW(HWND owner, int csidl, HANDLE token,
                                                    DWORD flags, LPWSTR path);

#endif  // _WIN32
