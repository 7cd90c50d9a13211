// A value of a device's named property store, between the variant a driver hands
// over or asks for and the form a store keeps it in (a line of a file, a registry
// value). Both stores convert through here, so that they take the same types, refuse
// the same values and give each back as the same variant.
//
// The types are the framework's: every integer type (VT_I1 to VT_UI4 and VT_UINT) is
// kept as a 32-bit value and reads back as VT_UI4, every string type (VT_LPWSTR,
// VT_BSTR, VT_LPSTR) reads back as VT_LPWSTR, VT_BLOB as VT_BLOB and
// VT_VECTOR | VT_LPWSTR as itself. An empty string cannot be one of a string array's,
// since the registry's form of the array ends at the first empty string, so an array
// holding one is refused. Other types, and a string type without its string, are
// refused with E_INVALIDARG.
#pragma once

#include <platform/Com.h>

#include <string>
#include <vector>

namespace standin::framework {

struct StoredValue {
    // clsid: only read from a store's file, which earlier versions wrote it to.
    enum class Kind { string, integer, clsid, binary, strings };

    Kind kind = Kind::integer;
    std::wstring text;                // Kind::string
    ULONG number = 0;                 // Kind::integer
    GUID guid{};                      // Kind::clsid
    std::vector<BYTE> bytes;          // Kind::binary
    std::vector<std::wstring> texts;  // Kind::strings
};

// What a store keeps of a value written. May throw std::bad_alloc.
HRESULT storedValueFrom(const PROPVARIANT& value, StoredValue& stored);

// The variant a value kept reads back as, made with the task allocator. Running out
// of memory answers E_OUTOFMEMORY with the variant empty.
HRESULT variantFrom(const StoredValue& stored, PROPVARIANT& value);

}  // namespace standin::framework
