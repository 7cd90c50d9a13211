#include <platform/PortableDevice.h>
#include <standin/Faults.h>

#include "ComTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <cwchar>
#include <future>
#include <vector>

namespace {

using comtest::CountedObject;
using torven::ComPtr;

constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
constexpr VARTYPE byteVector = static_cast<VARTYPE>(VT_VECTOR | VT_UI1);

// Keys under a format id of the test's own.
constexpr PROPERTYKEY key(DWORD pid) {
    return PROPERTYKEY{
        {0x1d4c6a80, 0x5b2e, 0x4f71, {0x9e, 0x03, 0x6a, 0x41, 0xc2, 0x7d, 0x88, 0x15}}, pid};
}
constexpr PROPERTYKEY first = key(1);
constexpr PROPERTYKEY second = key(2);
constexpr PROPERTYKEY absent = key(99);

const GUID someGuid = {
    0x9a3e51c2, 0x04b7, 0x4d28, {0x81, 0x6f, 0x2e, 0x90, 0x5d, 0xc3, 0x17, 0xa4}};
BYTE someBytes[] = {0x00, 0xFF, 0x10};  // a NUL first: a copy by string length loses it

ULONG references(IUnknown* object) {
    object->AddRef();
    return object->Release();
}

DWORD countOf(IPortableDeviceValues* values) {
    DWORD count = 0;
    EXPECT_EQ(values->GetCount(&count), S_OK);
    return count;
}

std::vector<DWORD> pidsOf(IPortableDeviceValues* values) {
    std::vector<DWORD> pids;
    for (DWORD i = 0, count = countOf(values); i < count; ++i) {
        PROPERTYKEY at{};
        EXPECT_EQ(values->GetAt(i, &at, nullptr), S_OK);
        pids.push_back(at.pid);
    }
    return pids;
}

ULONG unsignedAt(IPortableDeviceValues* values, REFPROPERTYKEY at) {
    ULONG value = 0;
    EXPECT_EQ(values->GetUnsignedIntegerValue(at, &value), S_OK);
    return value;
}

// Each test joins the runtime, and gives back every object, BSTR and task-memory
// block it took.
class PortableDevice : public comtest::InApartment {
protected:
    static ComPtr<IPortableDeviceValues> newValues() {
        return create<IPortableDeviceValues>(CLSID_PortableDeviceValues);
    }
};

// ---- Creation ----

TEST_F(PortableDevice, EachClassAnswersItsOwnInterfaceAndNoOther) {
    const struct {
        const char* legend;
        const CLSID* clsid;
        const IID* iid;
    } classes[] = {
        {"values", &CLSID_PortableDeviceValues, &IID_IPortableDeviceValues},
        {"key collection", &CLSID_PortableDeviceKeyCollection, &IID_IPortableDeviceKeyCollection},
        {"values collection", &CLSID_PortableDeviceValuesCollection,
         &IID_IPortableDeviceValuesCollection},
    };
    for (const auto& made : classes) {
        ComPtr<IUnknown> object = create<IUnknown>(*made.clsid);
        ASSERT_TRUE(object) << made.legend;
        for (const auto& asked : classes) {
            ComPtr<IUnknown> answer;
            const HRESULT expected = made.iid == asked.iid ? S_OK : E_NOINTERFACE;
            EXPECT_EQ(object->QueryInterface(*asked.iid, answer.putVoid()), expected)
                << made.legend << " asked for the " << asked.legend << " interface";
        }
    }
}

TEST_F(PortableDevice, CreationThatRunsOutOfMemoryMakesNothing) {
    const struct {
        const char* legend;
        const CLSID* clsid;
    } classes[] = {
        {"values", &CLSID_PortableDeviceValues},
        {"key collection", &CLSID_PortableDeviceKeyCollection},
        {"values collection", &CLSID_PortableDeviceValuesCollection},
    };
    for (const auto& made : classes) {
        standin::failCreateInstance(*made.clsid, 1);
        void* object = &object;  // anything but null, to see it cleared
        EXPECT_EQ(
            CoCreateInstance(*made.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            E_OUTOFMEMORY)
            << made.legend;
        EXPECT_EQ(object, nullptr) << made.legend;
        EXPECT_EQ(added().objects, 0) << made.legend;
        EXPECT_TRUE(create<IUnknown>(*made.clsid)) << made.legend << ": the next one is made";
    }
}

// ---- The value set as a container ----

TEST_F(PortableDevice, ValuesKeepInsertionOrderAndAReplacedValueItsPlace) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(3), 30), S_OK);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(1), 10), S_OK);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(2), 20), S_OK);

    ASSERT_EQ(values->SetUnsignedIntegerValue(key(1), 11), S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{3, 1, 2}));
    EXPECT_EQ(unsignedAt(values.get(), key(1)), 11u);

    // A replacement of another type keeps the place as well.
    ASSERT_EQ(values->SetStringValue(key(3), L"thirty"), S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{3, 1, 2}));
    PROPVARIANT at;
    PropVariantInit(&at);
    ASSERT_EQ(values->GetAt(0, nullptr, &at), S_OK);
    EXPECT_EQ(at.vt, VT_LPWSTR);
    PropVariantClear(&at);
}

TEST_F(PortableDevice, RemovedAndClearedValuesAreGone) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    for (DWORD pid = 1; pid <= 3; ++pid) {
        ASSERT_EQ(values->SetUnsignedIntegerValue(key(pid), pid), S_OK);
    }

    ASSERT_EQ(values->RemoveValue(key(2)), S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{1, 3}));
    ULONG value = 0;
    EXPECT_EQ(values->GetUnsignedIntegerValue(key(2), &value), notFound);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(2), 2), S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{1, 3, 2})) << "a key set again is new";

    ASSERT_EQ(values->SetStringValue(key(4), L"owned by the set"), S_OK);
    ASSERT_EQ(values->Clear(), S_OK);
    EXPECT_EQ(countOf(values.get()), 0u);
    EXPECT_EQ(values->GetUnsignedIntegerValue(key(1), &value), notFound);
    EXPECT_EQ(added().taskMemoryBlocks, 0) << "Clear frees what the values owned";
}

// Where a key was found last is looked at first; a removal moves the entries after
// it, and keys 32 pids apart share that memory, so it may name another key or none.
TEST_F(PortableDevice, AKeyIsFoundAfterTheEntriesMoveAndBesideKeysThatShareItsPlace) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    for (DWORD pid = 1; pid <= 3; ++pid) {
        ASSERT_EQ(values->SetUnsignedIntegerValue(key(pid), pid), S_OK);
    }
    ULONG value = 0;
    ASSERT_EQ(values->GetUnsignedIntegerValue(key(3), &value), S_OK);
    ASSERT_EQ(values->RemoveValue(key(1)), S_OK);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(4), 4), S_OK);  // where key 3 was
    EXPECT_EQ(values->GetUnsignedIntegerValue(key(3), &value), S_OK);
    EXPECT_EQ(value, 3u);
    ASSERT_EQ(values->SetUnsignedIntegerValue(key(3), 33), S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{2, 3, 4}));
    EXPECT_EQ(unsignedAt(values.get(), key(3)), 33u);
    EXPECT_EQ(unsignedAt(values.get(), key(4)), 4u);

    ASSERT_EQ(values->SetUnsignedIntegerValue(key(2 + 32), 34), S_OK);
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(unsignedAt(values.get(), key(2)), 2u);
        EXPECT_EQ(unsignedAt(values.get(), key(2 + 32)), 34u);
    }
    ASSERT_EQ(values->RemoveValue(key(2)), S_OK);
    EXPECT_EQ(values->GetUnsignedIntegerValue(key(2), &value), notFound);
    EXPECT_EQ(unsignedAt(values.get(), key(2 + 32)), 34u);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{3, 4, 2 + 32}));
}

TEST_F(PortableDevice, GetAtOutputsAreEachOptional) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->SetUnsignedIntegerValue(second, 2), S_OK);

    PROPERTYKEY at{};
    PROPVARIANT value;
    PropVariantInit(&value);
    EXPECT_EQ(values->GetAt(0, &at, nullptr), S_OK);
    EXPECT_EQ(at, second);
    EXPECT_EQ(values->GetAt(0, nullptr, &value), S_OK);
    EXPECT_EQ(value.vt, VT_UI4);
    EXPECT_EQ(values->GetAt(0, nullptr, nullptr), S_OK);
}

// ---- Copies in and out ----

TEST_F(PortableDevice, SetValueKeepsItsOwnCopyOfTheCallersValue) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);

    wchar_t text[] = L"receiver";
    PROPVARIANT callers{};
    callers.vt = VT_LPWSTR;
    callers.pwszVal = text;
    ASSERT_EQ(values->SetValue(first, &callers), S_OK);
    text[0] = L'X';

    BYTE bytes[] = {1, 2, 3};
    ASSERT_EQ(values->SetBufferValue(second, bytes, sizeof bytes), S_OK);
    bytes[0] = 9;

    LPWSTR storedText = nullptr;
    ASSERT_EQ(values->GetStringValue(first, &storedText), S_OK);
    EXPECT_STREQ(storedText, L"receiver");
    CoTaskMemFree(storedText);

    BYTE* storedBytes = nullptr;
    DWORD size = 0;
    ASSERT_EQ(values->GetBufferValue(second, &storedBytes, &size), S_OK);
    ASSERT_EQ(size, 3u);
    EXPECT_EQ(storedBytes[0], 1);
    CoTaskMemFree(storedBytes);
}

// A sensor's list of satellites comes and goes with its fix: a buffer emptied and
// given again goes back into its block, without a new one; the block goes with the
// entry, the set's clearing or the set.
TEST_F(PortableDevice, AnEmptiedBufferKeepsItsBlockForTheNext) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    BYTE bytes[] = {4, 0, 0, 0, 5, 0, 0, 0};
    ASSERT_EQ(values->SetBufferValue(second, bytes, 4), S_OK);
    ASSERT_EQ(values->SetBufferValue(first, bytes, 4), S_OK);
    const long blocks = standin::outstanding().taskMemoryBlocks;

    const PROPVARIANT empty{};
    ASSERT_EQ(values->SetValue(second, &empty), S_OK);
    EXPECT_EQ(standin::outstanding().taskMemoryBlocks, blocks);
    ASSERT_EQ(values->SetBufferValue(second, bytes, sizeof bytes), S_OK);
    EXPECT_EQ(standin::outstanding().taskMemoryBlocks, blocks);
    BYTE* stored = nullptr;
    DWORD size = 0;
    ASSERT_EQ(values->GetBufferValue(second, &stored, &size), S_OK);
    ASSERT_EQ(size, sizeof bytes);
    EXPECT_EQ(std::memcmp(stored, bytes, sizeof bytes), 0);
    CoTaskMemFree(stored);

    // Emptied again, then removed: its block goes with it.
    ASSERT_EQ(values->SetValue(second, &empty), S_OK);
    ASSERT_EQ(values->RemoveValue(second), S_OK);
    EXPECT_EQ(standin::outstanding().taskMemoryBlocks, blocks - 1);
    // Emptied, then cleared with the rest.
    ASSERT_EQ(values->SetValue(first, &empty), S_OK);
    ASSERT_EQ(values->Clear(), S_OK);
    EXPECT_EQ(standin::outstanding().taskMemoryBlocks, blocks - 2);
}

bool sameValue(const PROPVARIANT& a, const PROPVARIANT& b) {
    if (a.vt != b.vt) {
        return false;
    }
    switch (a.vt) {
        case VT_LPWSTR:
            return std::wcscmp(a.pwszVal, b.pwszVal) == 0;
        case VT_CLSID:
            return *a.puuid == *b.puuid;
        case byteVector:
            return a.caub.cElems == b.caub.cElems &&
                   std::memcmp(a.caub.pElems, b.caub.pElems, a.caub.cElems) == 0;
        case VT_R8:
            return a.dblVal == b.dblVal;
        default:
            return false;
    }
}

// The caller frees what it passed in and what each read gave it; under
// AddressSanitizer a value shared instead of copied is a use after free.
TEST_F(PortableDevice, ValuesGoInAndComeOutAsCopies) {
    const struct {
        const char* legend;
        void (*make)(PROPVARIANT*);
    } kinds[] = {
        {"string",
         [](PROPVARIANT* made) {
             static const wchar_t text[] = L"GPS receiver";
             PropVariantInit(made);
             made->vt = VT_LPWSTR;
             made->pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof text));
             std::memcpy(made->pwszVal, text, sizeof text);
         }},
        {"GUID",
         [](PROPVARIANT* made) { ASSERT_EQ(InitPropVariantFromCLSID(someGuid, made), S_OK); }},
        {"buffer",
         [](PROPVARIANT* made) {
             ASSERT_EQ(InitPropVariantFromBuffer(someBytes, sizeof someBytes, made), S_OK);
         }},
        // There is no typed setter for a double; it goes in and out as a variant.
        {"double",
         [](PROPVARIANT* made) {
             PropVariantInit(made);
             made->vt = VT_R8;
             made->dblVal = 47.6062;
         }},
    };
    for (const auto& kind : kinds) {
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);
        PROPVARIANT expected;
        PROPVARIANT callers;
        kind.make(&expected);
        kind.make(&callers);
        ASSERT_EQ(values->SetValue(first, &callers), S_OK) << kind.legend;
        PropVariantClear(&callers);

        for (int read = 1; read <= 2; ++read) {
            PROPVARIANT got;
            PropVariantInit(&got);
            ASSERT_EQ(values->GetValue(first, &got), S_OK) << kind.legend;
            EXPECT_TRUE(sameValue(got, expected)) << kind.legend << ", read " << read;
            PropVariantClear(&got);

            PropVariantInit(&got);
            ASSERT_EQ(values->GetAt(0, nullptr, &got), S_OK) << kind.legend;
            EXPECT_TRUE(sameValue(got, expected))
                << kind.legend << ", read " << read << " by index";
            PropVariantClear(&got);
        }
        PropVariantClear(&expected);
    }
}

// ---- Typed values ----

// What the typed values refer to.
struct Objects {
    ComPtr<IUnknown> unknown;
    ComPtr<IPortableDeviceValues> values;
    ComPtr<IPortableDeviceKeyCollection> keys;
    ComPtr<IPortableDeviceValuesCollection> sets;
};

using SetFunction = HRESULT (*)(IPortableDeviceValues*, REFPROPERTYKEY, const Objects&);
// Reads with the typed getter. On success it checks that it read what the kind's
// setter stored; on failure, that it left the caller nothing to free.
using GetFunction = HRESULT (*)(IPortableDeviceValues*, REFPROPERTYKEY, const Objects&);

struct Kind {
    const char* legend;
    VARTYPE storedAs;
    SetFunction set;
    GetFunction get;  // null for a value read only with GetValue
};

template <typename Interface>
HRESULT getInterface(HRESULT (STDMETHODCALLTYPE IPortableDeviceValues::*getter)(REFPROPERTYKEY,
                                                                                Interface**),
                     IPortableDeviceValues* values, REFPROPERTYKEY at, IUnknown* expected) {
    Interface* got = nullptr;
    const HRESULT result = (values->*getter)(at, &got);
    if (SUCCEEDED(result)) {
        EXPECT_EQ(static_cast<IUnknown*>(got), expected);
        got->Release();
    } else {
        EXPECT_EQ(got, nullptr);
    }
    return result;
}

const Kind kinds[] = {
    {"string", VT_LPWSTR,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetStringValue(at, L"GPS receiver");
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         LPWSTR got = nullptr;
         const HRESULT result = values->GetStringValue(at, &got);
         if (SUCCEEDED(result)) {
             EXPECT_STREQ(got, L"GPS receiver");
         }
         EXPECT_EQ(got == nullptr, FAILED(result));
         CoTaskMemFree(got);
         return result;
     }},
    {"unsigned integer", VT_UI4,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetUnsignedIntegerValue(at, 0xFFFFFFFFu);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         ULONG got = 0;
         const HRESULT result = values->GetUnsignedIntegerValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == 0xFFFFFFFFu);
         return result;
     }},
    {"signed integer", VT_I4,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetSignedIntegerValue(at, -40);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         LONG got = 0;
         const HRESULT result = values->GetSignedIntegerValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == -40);
         return result;
     }},
    {"unsigned large integer", VT_UI8,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetUnsignedLargeIntegerValue(at, 0x100000001ull);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         ULONGLONG got = 0;
         const HRESULT result = values->GetUnsignedLargeIntegerValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == 0x100000001ull);
         return result;
     }},
    {"signed large integer", VT_I8,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetSignedLargeIntegerValue(at, -0x100000001ll);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         LONGLONG got = 0;
         const HRESULT result = values->GetSignedLargeIntegerValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == -0x100000001ll);
         return result;
     }},
    {"float", VT_R4,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetFloatValue(at, 2.5f);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         FLOAT got = 0;
         const HRESULT result = values->GetFloatValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == 2.5f);
         return result;
     }},
    {"error", VT_ERROR,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetErrorValue(at, E_ACCESSDENIED);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         HRESULT got = S_OK;
         const HRESULT result = values->GetErrorValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == E_ACCESSDENIED);
         return result;
     }},
    // Any non-zero BOOL is true, and reads back as TRUE.
    {"bool", VT_BOOL,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetBoolValue(at, 2);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         BOOL got = FALSE;
         const HRESULT result = values->GetBoolValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == TRUE);
         return result;
     }},
    {"IUnknown", VT_UNKNOWN,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return values->SetIUnknownValue(at, objects.unknown.get());
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return getInterface(&IPortableDeviceValues::GetIUnknownValue, values, at,
                             objects.unknown.get());
     }},
    {"GUID", VT_CLSID,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetGuidValue(at, someGuid);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         GUID got{};
         const HRESULT result = values->GetGuidValue(at, &got);
         EXPECT_TRUE(FAILED(result) || got == someGuid);
         return result;
     }},
    {"buffer", byteVector,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         return values->SetBufferValue(at, someBytes, sizeof someBytes);
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         BYTE* got = nullptr;
         DWORD size = 0;
         const HRESULT result = values->GetBufferValue(at, &got, &size);
         if (SUCCEEDED(result)) {
             EXPECT_EQ(size, sizeof someBytes);
             EXPECT_EQ(std::memcmp(got, someBytes, sizeof someBytes), 0);
         }
         EXPECT_EQ(got == nullptr, FAILED(result));
         CoTaskMemFree(got);
         return result;
     }},
    {"nested values", VT_UNKNOWN,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return values->SetIPortableDeviceValuesValue(at, objects.values.get());
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return getInterface(&IPortableDeviceValues::GetIPortableDeviceValuesValue, values, at,
                             objects.values.get());
     }},
    {"key collection", VT_UNKNOWN,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return values->SetIPortableDeviceKeyCollectionValue(at, objects.keys.get());
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return getInterface(&IPortableDeviceValues::GetIPortableDeviceKeyCollectionValue, values,
                             at, objects.keys.get());
     }},
    {"values collection", VT_UNKNOWN,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return values->SetIPortableDeviceValuesCollectionValue(at, objects.sets.get());
     },
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects& objects) {
         return getInterface(&IPortableDeviceValues::GetIPortableDeviceValuesCollectionValue,
                             values, at, objects.sets.get());
     }},
    {"double", VT_R8,
     [](IPortableDeviceValues* values, REFPROPERTYKEY at, const Objects&) {
         PROPVARIANT value{};
         value.vt = VT_R8;
         value.dblVal = -122.3321;
         return values->SetValue(at, &value);
     },
     nullptr},
};

class TypedValues : public PortableDevice {
protected:
    void SetUp() override {
        PortableDevice::SetUp();
        objects.unknown.attach(new CountedObject);
        objects.values = newValues();
        objects.keys = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
        objects.sets =
            create<IPortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection);
    }
    void TearDown() override {
        objects = Objects{};
        PortableDevice::TearDown();
    }

    Objects objects;
};

TEST_F(TypedValues, EachTypedSetterStoresItsTypeAndItsGetterReadsItBack) {
    for (const Kind& kind : kinds) {
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);
        ASSERT_EQ(kind.set(values.get(), first, objects), S_OK) << kind.legend;
        PROPVARIANT stored;
        PropVariantInit(&stored);
        ASSERT_EQ(values->GetValue(first, &stored), S_OK) << kind.legend;
        EXPECT_EQ(stored.vt, kind.storedAs) << kind.legend;
        PropVariantClear(&stored);
        if (kind.get != nullptr) {
            EXPECT_EQ(kind.get(values.get(), first, objects), S_OK) << kind.legend;
        }
    }
}

TEST_F(TypedValues, ATypedGetterRefusesAValueOfAnotherType) {
    for (const Kind& stored : kinds) {
        for (const Kind& getter : kinds) {
            // Every interface value is an IUnknown; GetIUnknownValue reads them all.
            const bool unknownReadsIt =
                std::strcmp(getter.legend, "IUnknown") == 0 && stored.storedAs == VT_UNKNOWN;
            if (&getter == &stored || getter.get == nullptr || unknownReadsIt) {
                continue;
            }
            ComPtr<IPortableDeviceValues> values = newValues();
            ASSERT_TRUE(values);
            ASSERT_EQ(stored.set(values.get(), first, objects), S_OK) << stored.legend;
            EXPECT_EQ(getter.get(values.get(), first, objects), DISP_E_TYPEMISMATCH)
                << getter.legend << " getter reading a " << stored.legend << " value";
        }
    }
}

TEST_F(TypedValues, ATypedGetterOfAnAbsentKeyFindsNothing) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    for (const Kind& kind : kinds) {
        ASSERT_EQ(kind.set(values.get(), first, objects), S_OK) << kind.legend;
        if (kind.get != nullptr) {
            EXPECT_EQ(kind.get(values.get(), absent, objects), notFound) << kind.legend;
        }
    }
}

// ---- Failures ----

// Each call runs on a set holding first = 7, which it must leave as it was.
TEST_F(PortableDevice, RefusedCallsSayWhyAndChangeNothing) {
    const struct {
        const char* legend;
        HRESULT (*call)(IPortableDeviceValues*);
        HRESULT expected;
    } cases[] = {
        {"GetValue of an absent key",
         [](IPortableDeviceValues* v) {
             PROPVARIANT got;
             PropVariantInit(&got);
             const HRESULT result = v->GetValue(absent, &got);
             EXPECT_EQ(got.vt, VT_EMPTY);
             return result;
         },
         notFound},
        {"RemoveValue of an absent key",
         [](IPortableDeviceValues* v) { return v->RemoveValue(absent); }, notFound},
        {"GetAt one past the end",
         [](IPortableDeviceValues* v) {
             PROPERTYKEY at{};
             PROPVARIANT got;
             PropVariantInit(&got);
             return v->GetAt(1, &at, &got);
         },
         E_INVALIDARG},
        {"GetCount without an output",
         [](IPortableDeviceValues* v) { return v->GetCount(nullptr); }, E_POINTER},
        {"GetValue without an output",
         [](IPortableDeviceValues* v) { return v->GetValue(first, nullptr); }, E_POINTER},
        {"GetStringValue without an output",
         [](IPortableDeviceValues* v) { return v->GetStringValue(first, nullptr); }, E_POINTER},
        {"GetUnsignedIntegerValue without an output",
         [](IPortableDeviceValues* v) { return v->GetUnsignedIntegerValue(first, nullptr); },
         E_POINTER},
        {"GetBoolValue without an output",
         [](IPortableDeviceValues* v) { return v->GetBoolValue(first, nullptr); }, E_POINTER},
        {"GetGuidValue without an output",
         [](IPortableDeviceValues* v) { return v->GetGuidValue(first, nullptr); }, E_POINTER},
        {"GetBufferValue without a size",
         [](IPortableDeviceValues* v) {
             BYTE* got = nullptr;
             return v->GetBufferValue(first, &got, nullptr);
         },
         E_POINTER},
        {"GetIUnknownValue without an output",
         [](IPortableDeviceValues* v) { return v->GetIUnknownValue(first, nullptr); }, E_POINTER},
        {"GetIPortableDeviceValuesValue without an output",
         [](IPortableDeviceValues* v) { return v->GetIPortableDeviceValuesValue(first, nullptr); },
         E_POINTER},
        {"SetValue without a value",
         [](IPortableDeviceValues* v) { return v->SetValue(first, nullptr); }, E_POINTER},
        {"SetStringValue of no string",
         [](IPortableDeviceValues* v) { return v->SetStringValue(first, nullptr); }, E_POINTER},
        {"SetIUnknownValue of no object",
         [](IPortableDeviceValues* v) { return v->SetIUnknownValue(first, nullptr); }, E_POINTER},
        {"SetIPortableDeviceValuesValue of no set",
         [](IPortableDeviceValues* v) { return v->SetIPortableDeviceValuesValue(first, nullptr); },
         E_POINTER},
        {"SetBufferValue of no buffer",
         [](IPortableDeviceValues* v) { return v->SetBufferValue(first, nullptr, 3); }, E_POINTER},
        {"SetBufferValue of no bytes",
         [](IPortableDeviceValues* v) { return v->SetBufferValue(first, someBytes, 0); },
         E_INVALIDARG},
        {"SetValue of an empty byte vector",
         [](IPortableDeviceValues* v) {
             PROPVARIANT empty{};
             empty.vt = byteVector;
             return v->SetValue(first, &empty);
         },
         E_INVALIDARG},
        {"SetValue of an interface variant without an interface",
         [](IPortableDeviceValues* v) {
             PROPVARIANT none{};
             none.vt = VT_UNKNOWN;
             return v->SetValue(first, &none);
         },
         E_INVALIDARG},
        {"SetValue of a type that cannot be copied",
         [](IPortableDeviceValues* v) {
             PROPVARIANT array{};
             array.vt = static_cast<VARTYPE>(0x2000 | VT_I4);  // VT_ARRAY
             return v->SetValue(first, &array);
         },
         DISP_E_TYPEMISMATCH},
        // Not kept by the stand-in; the caller must not be told they were.
        {"SetKeyValue", [](IPortableDeviceValues* v) { return v->SetKeyValue(first, second); },
         E_NOTIMPL},
        {"SetIPortableDevicePropVariantCollectionValue",
         [](IPortableDeviceValues* v) {
             return v->SetIPortableDevicePropVariantCollectionValue(first, nullptr);
         },
         E_NOTIMPL},
        {"CopyValuesFromPropertyStore",
         [](IPortableDeviceValues* v) { return v->CopyValuesFromPropertyStore(nullptr); },
         E_NOTIMPL},
    };
    for (const auto& call : cases) {
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);
        ASSERT_EQ(values->SetUnsignedIntegerValue(first, 7), S_OK);
        EXPECT_EQ(call.call(values.get()), call.expected) << call.legend;
        EXPECT_EQ(pidsOf(values.get()), std::vector<DWORD>{first.pid}) << call.legend;
        EXPECT_EQ(unsignedAt(values.get(), first), 7u) << call.legend;
    }
}

TEST_F(TypedValues, EverySetterCanBeMadeToRunOutOfMemory) {
    for (const Kind& kind : kinds) {
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);
        ASSERT_EQ(values->SetUnsignedIntegerValue(second, 7), S_OK);
        const ULONG heldBefore = references(objects.unknown.get());

        standin::failSetValue(1);
        EXPECT_EQ(kind.set(values.get(), first, objects), E_OUTOFMEMORY) << kind.legend;
        EXPECT_EQ(pidsOf(values.get()), std::vector<DWORD>{second.pid}) << kind.legend;
        EXPECT_EQ(references(objects.unknown.get()), heldBefore) << kind.legend;

        standin::failSetValue(1);
        EXPECT_EQ(kind.set(values.get(), second, objects), E_OUTOFMEMORY)
            << kind.legend << " replacing a value";
        EXPECT_EQ(unsignedAt(values.get(), second), 7u) << kind.legend << " replacing a value";

        EXPECT_EQ(kind.set(values.get(), first, objects), S_OK) << kind.legend << ", disarmed";
    }
}

TEST_F(PortableDevice, OnlyTheArmedSetFails) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    standin::failSetValue(3);
    const HRESULT results[] = {
        values->SetUnsignedIntegerValue(key(1), 1), values->SetStringValue(key(2), L"two"),
        values->SetUnsignedIntegerValue(key(3), 3), values->SetStringValue(key(4), L"four")};
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(results[2], E_OUTOFMEMORY);
    EXPECT_EQ(results[3], S_OK);
    EXPECT_EQ(pidsOf(values.get()), (std::vector<DWORD>{1, 2, 4}));
}

TEST_F(PortableDevice, ACopyThatRunsOutOfMemoryStoresNothing) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->SetStringValue(second, L"kept"), S_OK);

    standin::failTaskMemAlloc(1);
    EXPECT_EQ(values->SetStringValue(first, L"new"), E_OUTOFMEMORY);
    standin::failTaskMemAlloc(1);
    EXPECT_EQ(values->SetBufferValue(second, someBytes, sizeof someBytes), E_OUTOFMEMORY);

    EXPECT_EQ(pidsOf(values.get()), std::vector<DWORD>{second.pid});
    LPWSTR kept = nullptr;
    ASSERT_EQ(values->GetStringValue(second, &kept), S_OK);
    EXPECT_STREQ(kept, L"kept");
    CoTaskMemFree(kept);
}

TEST_F(PortableDevice, AReadThatRunsOutOfMemoryGivesNothingAndKeepsTheValue) {
    ComPtr<IPortableDeviceValues> values = newValues();
    ASSERT_TRUE(values);
    ASSERT_EQ(values->SetStringValue(first, L"kept"), S_OK);

    standin::failTaskMemAlloc(1);
    LPWSTR text = nullptr;
    EXPECT_EQ(values->GetStringValue(first, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);

    standin::failTaskMemAlloc(1);
    PROPVARIANT got;
    PropVariantInit(&got);
    EXPECT_EQ(values->GetValue(first, &got), E_OUTOFMEMORY);
    EXPECT_EQ(got.vt, VT_EMPTY);

    ASSERT_EQ(values->GetStringValue(first, &text), S_OK);
    EXPECT_STREQ(text, L"kept");
    CoTaskMemFree(text);
}

// ---- References ----

TEST_F(PortableDevice, AnInterfaceValueHoldsOneReferenceUntilItGoes) {
    const struct {
        const char* legend;
        void (*letGo)(ComPtr<IPortableDeviceValues>&);
    } ways[] = {
        {"replaced by a number",
         [](ComPtr<IPortableDeviceValues>& v) {
             EXPECT_EQ(v->SetUnsignedIntegerValue(first, 1), S_OK);
         }},
        {"removed",
         [](ComPtr<IPortableDeviceValues>& v) { EXPECT_EQ(v->RemoveValue(first), S_OK); }},
        {"cleared", [](ComPtr<IPortableDeviceValues>& v) { EXPECT_EQ(v->Clear(), S_OK); }},
        {"with the set released", [](ComPtr<IPortableDeviceValues>& v) { v.reset(); }},
    };
    for (const auto& way : ways) {
        auto* object = new CountedObject;
        ComPtr<IUnknown> held;
        held.attach(object);
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);

        ASSERT_EQ(values->SetIUnknownValue(first, object), S_OK);
        EXPECT_EQ(object->references(), 2u) << way.legend;

        IUnknown* got = nullptr;
        ASSERT_EQ(values->GetIUnknownValue(first, &got), S_OK);
        EXPECT_EQ(got, object);
        EXPECT_EQ(object->references(), 3u) << way.legend << ": the getter hands out its own";
        got->Release();

        PROPVARIANT copy;
        PropVariantInit(&copy);
        ASSERT_EQ(values->GetValue(first, &copy), S_OK);
        EXPECT_EQ(object->references(), 3u) << way.legend << ": so does GetValue";
        PropVariantClear(&copy);
        EXPECT_EQ(object->references(), 2u) << way.legend;

        way.letGo(values);
        EXPECT_EQ(object->references(), 1u) << way.legend;
    }
}

TEST_F(PortableDevice, ANestedSetIsTheSetItselfAndOutlivesItsParent) {
    ComPtr<IPortableDeviceValues> child = newValues();
    ComPtr<IPortableDeviceValues> parent = newValues();
    ASSERT_TRUE(child && parent);

    ASSERT_EQ(parent->SetIPortableDeviceValuesValue(first, child.get()), S_OK);
    EXPECT_EQ(references(child.get()), 2u);
    ASSERT_EQ(child->SetUnsignedIntegerValue(second, 5), S_OK);

    ComPtr<IPortableDeviceValues> got;
    ASSERT_EQ(parent->GetIPortableDeviceValuesValue(first, got.put()), S_OK);
    EXPECT_EQ(got, child);
    EXPECT_EQ(unsignedAt(got.get(), second), 5u) << "a change after setting is seen";
    got.reset();

    parent.reset();
    EXPECT_EQ(references(child.get()), 1u);
    EXPECT_EQ(unsignedAt(child.get(), second), 5u);
}

// Letting go of a value runs the holder's Release, which may call back into the set;
// a set still locked then would hang the call. The holder asks from another thread,
// so that a locked set fails the test instead of hanging it.
class CallsBackOnRelease final : public IUnknown {
public:
    explicit CallsBackOnRelease(IPortableDeviceValues* set) : values(set) {}

    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++count; }
    STDMETHODIMP_(ULONG) Release() override {
        if (--count == 1) {
            callBack = std::async(std::launch::async, [set = values] {
                DWORD ignored = 0;
                return set->GetCount(&ignored);
            });
            answeredInTime =
                callBack.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        }
        return count;
    }

    IPortableDeviceValues* values;
    ULONG count = 1;
    bool answeredInTime = false;
    std::future<HRESULT> callBack;  // waited for by the test once the set is free
};

TEST_F(PortableDevice, ReleasingAHeldValueMayCallBackIntoTheSet) {
    const struct {
        const char* legend;
        HRESULT (*letGo)(IPortableDeviceValues*);
    } ways[] = {
        {"replaced", [](IPortableDeviceValues* v) { return v->SetUnsignedIntegerValue(first, 1); }},
        {"removed", [](IPortableDeviceValues* v) { return v->RemoveValue(first); }},
        {"cleared", [](IPortableDeviceValues* v) { return v->Clear(); }},
    };
    for (const auto& way : ways) {
        ComPtr<IPortableDeviceValues> values = newValues();
        ASSERT_TRUE(values);
        CallsBackOnRelease holder(values.get());
        ASSERT_EQ(values->SetIUnknownValue(first, &holder), S_OK);
        EXPECT_EQ(way.letGo(values.get()), S_OK) << way.legend;
        EXPECT_EQ(holder.count, 1u) << way.legend;
        ASSERT_TRUE(holder.callBack.valid()) << way.legend << ": the value was not released";
        EXPECT_TRUE(holder.answeredInTime) << way.legend << ": the set was still locked";
        EXPECT_EQ(holder.callBack.get(), S_OK) << way.legend;
    }
}

// ---- Key collection ----

std::vector<DWORD> pidsOf(IPortableDeviceKeyCollection* keys) {
    std::vector<DWORD> pids;
    DWORD count = 0;
    EXPECT_EQ(keys->GetCount(&count), S_OK);
    for (DWORD i = 0; i < count; ++i) {
        PROPERTYKEY at{};
        EXPECT_EQ(keys->GetAt(i, &at), S_OK);
        pids.push_back(at.pid);
    }
    return pids;
}

TEST_F(PortableDevice, AKeyCollectionIsAnOrderedListThatAllowsRepeats) {
    auto keys = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
    ASSERT_TRUE(keys);
    for (DWORD pid : {3, 1, 3, 2}) {
        ASSERT_EQ(keys->Add(key(pid)), S_OK);
    }
    EXPECT_EQ(pidsOf(keys.get()), (std::vector<DWORD>{3, 1, 3, 2}));

    PROPERTYKEY at{};
    ASSERT_EQ(keys->GetAt(1, &at), S_OK);
    EXPECT_EQ(at, key(1)) << "the whole key, format id included";

    ASSERT_EQ(keys->RemoveAt(0), S_OK);
    EXPECT_EQ(pidsOf(keys.get()), (std::vector<DWORD>{1, 3, 2}));
    ASSERT_EQ(keys->RemoveAt(2), S_OK);
    EXPECT_EQ(pidsOf(keys.get()), (std::vector<DWORD>{1, 3}));

    ASSERT_EQ(keys->Clear(), S_OK);
    EXPECT_TRUE(pidsOf(keys.get()).empty());
}

TEST_F(PortableDevice, AKeyCollectionRefusesBadIndexesAndMissingOutputs) {
    const struct {
        const char* legend;
        HRESULT (*call)(IPortableDeviceKeyCollection*);
        HRESULT expected;
    } cases[] = {
        {"GetAt one past the end",
         [](IPortableDeviceKeyCollection* k) {
             PROPERTYKEY at{};
             return k->GetAt(2, &at);
         },
         E_INVALIDARG},
        {"GetAt without an output",
         [](IPortableDeviceKeyCollection* k) { return k->GetAt(0, nullptr); }, E_POINTER},
        {"RemoveAt one past the end",
         [](IPortableDeviceKeyCollection* k) { return k->RemoveAt(2); }, E_INVALIDARG},
        {"GetCount without an output",
         [](IPortableDeviceKeyCollection* k) { return k->GetCount(nullptr); }, E_POINTER},
    };
    for (const auto& call : cases) {
        auto keys = create<IPortableDeviceKeyCollection>(CLSID_PortableDeviceKeyCollection);
        ASSERT_TRUE(keys);
        ASSERT_EQ(keys->Add(first), S_OK);
        ASSERT_EQ(keys->Add(second), S_OK);
        EXPECT_EQ(call.call(keys.get()), call.expected) << call.legend;
        EXPECT_EQ(pidsOf(keys.get()), (std::vector<DWORD>{first.pid, second.pid})) << call.legend;
    }
}

// ---- Values collection ----

class ValuesCollection : public PortableDevice {
protected:
    // A set marked by a number, so the test can tell sets apart.
    static ComPtr<IPortableDeviceValues> marked(ULONG mark) {
        ComPtr<IPortableDeviceValues> made = newValues();
        EXPECT_EQ(made->SetUnsignedIntegerValue(first, mark), S_OK);
        return made;
    }
    static std::vector<ULONG> marksOf(IPortableDeviceValuesCollection* sets) {
        std::vector<ULONG> marks;
        DWORD count = 0;
        EXPECT_EQ(sets->GetCount(&count), S_OK);
        for (DWORD i = 0; i < count; ++i) {
            ComPtr<IPortableDeviceValues> at;
            EXPECT_EQ(sets->GetAt(i, at.put()), S_OK);
            marks.push_back(at ? unsignedAt(at.get(), first) : 0);
        }
        return marks;
    }
    static ComPtr<IPortableDeviceValuesCollection> newSets() {
        return create<IPortableDeviceValuesCollection>(CLSID_PortableDeviceValuesCollection);
    }
};

TEST_F(ValuesCollection, KeepsTheSetsThemselvesInOrder) {
    auto sets = newSets();
    ASSERT_TRUE(sets);
    ComPtr<IPortableDeviceValues> one = marked(1);
    for (ULONG mark : {1, 2, 3}) {
        ASSERT_EQ(sets->Add(mark == 1 ? one.get() : marked(mark).get()), S_OK);
    }
    EXPECT_EQ(marksOf(sets.get()), (std::vector<ULONG>{1, 2, 3}));

    ComPtr<IPortableDeviceValues> got;
    ASSERT_EQ(sets->GetAt(0, got.put()), S_OK);
    EXPECT_EQ(got, one) << "GetAt gives the set added, not a copy";

    ASSERT_EQ(sets->RemoveAt(1), S_OK);
    EXPECT_EQ(marksOf(sets.get()), (std::vector<ULONG>{1, 3}));
    ASSERT_EQ(sets->Clear(), S_OK);
    EXPECT_TRUE(marksOf(sets.get()).empty());
}

TEST_F(ValuesCollection, HoldsOneReferenceToEachSetUntilItGoes) {
    const struct {
        const char* legend;
        void (*letGo)(ComPtr<IPortableDeviceValuesCollection>&);
    } ways[] = {
        {"removed",
         [](ComPtr<IPortableDeviceValuesCollection>& s) { EXPECT_EQ(s->RemoveAt(0), S_OK); }},
        {"cleared",
         [](ComPtr<IPortableDeviceValuesCollection>& s) { EXPECT_EQ(s->Clear(), S_OK); }},
        {"with the collection released",
         [](ComPtr<IPortableDeviceValuesCollection>& s) { s.reset(); }},
    };
    for (const auto& way : ways) {
        ComPtr<IPortableDeviceValues> set = newValues();
        auto sets = newSets();
        ASSERT_TRUE(set && sets);

        ASSERT_EQ(sets->Add(set.get()), S_OK);
        EXPECT_EQ(references(set.get()), 2u) << way.legend;
        {
            ComPtr<IPortableDeviceValues> got;
            ASSERT_EQ(sets->GetAt(0, got.put()), S_OK);
            EXPECT_EQ(references(set.get()), 3u) << way.legend << ": GetAt hands out its own";
        }
        way.letGo(sets);
        EXPECT_EQ(references(set.get()), 1u) << way.legend;
    }
}

TEST_F(ValuesCollection, RefusesBadIndexesAndMissingPointers) {
    const struct {
        const char* legend;
        HRESULT (*call)(IPortableDeviceValuesCollection*);
        HRESULT expected;
    } cases[] = {
        {"GetAt one past the end",
         [](IPortableDeviceValuesCollection* s) {
             // Anything but null, to see it cleared.
             IPortableDeviceValues* got = reinterpret_cast<IPortableDeviceValues*>(&got);
             const HRESULT result = s->GetAt(1, &got);
             EXPECT_EQ(got, nullptr);
             return result;
         },
         E_INVALIDARG},
        {"GetAt without an output",
         [](IPortableDeviceValuesCollection* s) { return s->GetAt(0, nullptr); }, E_POINTER},
        {"Add of no set", [](IPortableDeviceValuesCollection* s) { return s->Add(nullptr); },
         E_POINTER},
        {"RemoveAt one past the end",
         [](IPortableDeviceValuesCollection* s) { return s->RemoveAt(1); }, E_INVALIDARG},
        {"GetCount without an output",
         [](IPortableDeviceValuesCollection* s) { return s->GetCount(nullptr); }, E_POINTER},
    };
    for (const auto& call : cases) {
        auto sets = newSets();
        ASSERT_TRUE(sets);
        ASSERT_EQ(sets->Add(marked(1).get()), S_OK);
        EXPECT_EQ(call.call(sets.get()), call.expected) << call.legend;
        EXPECT_EQ(marksOf(sets.get()), std::vector<ULONG>{1}) << call.legend;
    }
}

}  // namespace
