// Base types, kernel objects, code pages, system time and the wide-string runtime.
//
// On Windows this is the SDK. Elsewhere the same names are declared here and
// implemented by the stand-in platform library, with the sizes Windows gives them:
// LONG, ULONG and DWORD are 32 bits everywhere.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

// The framework's side of the platform (TorvenPlatform.dll) exports its host API;
// everything else imports it from there.
#if defined(TORVEN_BUILDING_PLATFORM)
#define TORVEN_PLATFORM_API_CXX __declspec(dllexport)
#else
#define TORVEN_PLATFORM_API_CXX __declspec(dllimport)
#endif
#define TORVEN_PLATFORM_API extern "C" TORVEN_PLATFORM_API_CXX

#else

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(__GNUC__)
#define TORVEN_PLATFORM_API extern "C" __attribute__((visibility("default")))
#else
#define TORVEN_PLATFORM_API extern "C"
#endif
#if defined(__GNUC__)
#define TORVEN_PLATFORM_API_CXX __attribute__((visibility("default")))
#else
#define TORVEN_PLATFORM_API_CXX
#endif

#define WINAPI
#define CALLBACK

typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint8_t BOOLEAN;
typedef char CHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
typedef uint16_t WORD;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64;
typedef size_t SIZE_T;
typedef ptrdiff_t SSIZE_T;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HANDLE;
typedef ULONG* PULONG;
typedef BOOL* LPBOOL;
typedef LONG HRESULT;
typedef int errno_t;

// Wide characters are the C runtime's wchar_t, so wide literals and the wcs
// functions work unchanged (UTF-32 code units on Linux, UTF-16 on Windows).
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWCH;
typedef CHAR* LPSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* LPCCH;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Win32 error codes used by the driver and the stand-in.
#define ERROR_SUCCESS 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_NOT_FOUND 1168L

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
        return false;
    }
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i]) {
            return false;
        }
    }
    return true;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }
inline bool operator!=(const GUID& a, const GUID& b) { return !IsEqualGUID(a, b); }

// Last-error value, kept per thread.
TORVEN_PLATFORM_API DWORD WINAPI GetLastError(void);
TORVEN_PLATFORM_API void WINAPI SetLastError(DWORD error);

// Critical sections are recursive: the owning thread may enter again and must
// leave as often as it entered. An entry nobody contends for is one atomic
// exchange; a thread that must wait sleeps on lockState (see CriticalSection.cpp).
typedef struct _RTL_CRITICAL_SECTION {
    int lockState;       // 0 free, 1 held, 2 held and perhaps waited for
    int recursionCount;  // the owner's entries not yet left
    pthread_t owningThread;  // 0 while free
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

TORVEN_PLATFORM_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
TORVEN_PLATFORM_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(
    LPCRITICAL_SECTION section, DWORD spinCount);
TORVEN_PLATFORM_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
TORVEN_PLATFORM_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
TORVEN_PLATFORM_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
TORVEN_PLATFORM_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Code pages. The stand-in's ANSI code page maps the bytes 0x00-0xFF one to one
// onto U+0000-U+00FF; characters beyond it become the default character.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001

TORVEN_PLATFORM_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags,
                                                   LPCCH multiByte, int multiByteLength,
                                                   LPWSTR wide, int wideLength);
TORVEN_PLATFORM_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide,
                                                   int wideLength, LPSTR multiByte,
                                                   int multiByteLength, LPCCH defaultChar,
                                                   LPBOOL usedDefaultChar);

// 64-bit integers as the SDK spells them: a union whose QuadPart is the whole value.
typedef union _LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER;
typedef union _ULARGE_INTEGER {
    struct {
        DWORD LowPart;
        DWORD HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER;

// System time.
typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME;
typedef const SYSTEMTIME* LPCSYSTEMTIME;

typedef struct _FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
} FILETIME, *LPFILETIME;
typedef const FILETIME* LPCFILETIME;

TORVEN_PLATFORM_API void WINAPI GetSystemTime(LPSYSTEMTIME systemTime);
TORVEN_PLATFORM_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME fileTime);
TORVEN_PLATFORM_API BOOL WINAPI SystemTimeToFileTime(LPCSYSTEMTIME systemTime,
                                                     LPFILETIME fileTime);
TORVEN_PLATFORM_API BOOL WINAPI FileTimeToSystemTime(LPCFILETIME fileTime,
                                                     LPSYSTEMTIME systemTime);

// The wide-string runtime, converting as the Windows runtime does.
TORVEN_PLATFORM_API double _wtof(const wchar_t* text);
// Windows' long is 32 bits; so is the value _wtol gives, clamped on overflow.
TORVEN_PLATFORM_API LONG _wtol(const wchar_t* text);
TORVEN_PLATFORM_API int _wtoi(const wchar_t* text);
TORVEN_PLATFORM_API errno_t _wcslwr_s(wchar_t* text, size_t numberOfElements);

// swprintf is the ISO C form (buffer, count, format, ...) from <wchar.h>.

typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;

// A window handle; the stand-in has no windows, only the type that APIs taking an
// owner window need.
typedef struct HWND__* HWND;

// Kernel object handles. Every handle the stand-in hands out is checked on use: one
// it never handed out, or one already closed, fails with ERROR_INVALID_HANDLE and is
// never followed. On Windows INVALID_HANDLE_VALUE is also the current process's
// pseudo-handle; here it names nothing, so waiting on it fails instead of blocking.
#ifndef INVALID_HANDLE_VALUE
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
#endif

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

TORVEN_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE object);

// Events. Security attributes are accepted and ignored. Named events are not
// supported: a non-null name fails with ERROR_NOT_SUPPORTED rather than silently
// giving two openers of one name two different events.
TORVEN_PLATFORM_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes,
                                               BOOL manualReset, BOOL initialState,
                                               LPCWSTR name);
TORVEN_PLATFORM_API BOOL WINAPI SetEvent(HANDLE event);
TORVEN_PLATFORM_API BOOL WINAPI ResetEvent(HANDLE event);

// Waits on events and threads (a thread is signalled once it has ended). Waiting for
// any object answers the lowest signalled index and consumes only that object; waiting
// for all takes them together, at one instant when all are signalled. Nothing queues
// completion routines or APCs here, so an alertable wait never ends with
// WAIT_IO_COMPLETION, and with no mutexes none ends abandoned.
#define INFINITE 0xFFFFFFFFu
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

TORVEN_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
TORVEN_PLATFORM_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects,
                                                        BOOL waitAll, DWORD milliseconds);
TORVEN_PLATFORM_API DWORD WINAPI WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects,
                                                          BOOL waitAll, DWORD milliseconds,
                                                          BOOL alertable);

// Threads. A thread handle may be closed while the thread runs; the thread goes on.
// CREATE_SUSPENDED is refused with ERROR_NOT_SUPPORTED (nothing could resume the
// thread); a stack size smaller than the system's default gets the default. Thread
// ids are the stand-in's own: never 0, never reused within the process.
#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000u

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

TORVEN_PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes,
                                               SIZE_T stackSize,
                                               LPTHREAD_START_ROUTINE startAddress,
                                               LPVOID parameter, DWORD creationFlags,
                                               LPDWORD threadId);
TORVEN_PLATFORM_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
TORVEN_PLATFORM_API DWORD WINAPI GetCurrentThreadId(void);
TORVEN_PLATFORM_API void WINAPI Sleep(DWORD milliseconds);

#endif // _WIN32
