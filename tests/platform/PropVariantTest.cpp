#include "ComTestSupport.h"

#include <platform/Com.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using comtest::CountedObject;

constexpr VARTYPE vtBytes = VT_VECTOR | VT_UI1;
constexpr VARTYPE vtStrings = VT_VECTOR | VT_LPWSTR;
constexpr CLSID sampleClsid = {
    0x5E8D2B14, 0xA3C7, 0x4F90, {0x86, 0x1B, 0xD2, 0x4E, 0x07, 0xF9, 0x3A, 0xC5}};

PROPVARIANT typed(VARTYPE vt) {
    PROPVARIANT variant;
    std::memset(&variant, 0, sizeof variant);
    variant.vt = vt;
    return variant;
}

// The block or string a variant of an owning type points to.
const void* pointerOf(const PROPVARIANT& variant) {
    switch (variant.vt) {
    case vtBytes:
        return variant.caub.pElems;
    case VT_BLOB:
        return variant.blob.pBlobData;
    case vtStrings:
        return variant.calpwstr.pElems;
    default:
        return variant.pwszVal;
    }
}

// What a variant stands for, independent of where its parts are stored: its type,
// then the value, or the contents of whatever it points to.
std::vector<unsigned char> meaningOf(const PROPVARIANT& variant) {
    auto append = [](std::vector<unsigned char>& out, const void* data, size_t size) {
        const auto* bytes = static_cast<const unsigned char*>(data);
        out.insert(out.end(), bytes, bytes + size);
    };
    std::vector<unsigned char> out;
    append(out, &variant.vt, sizeof variant.vt);
    const bool isNull = pointerOf(variant) == nullptr;
    switch (variant.vt) {
    case VT_LPWSTR:
        if (!isNull) {
            append(out, variant.pwszVal, (wcslen(variant.pwszVal) + 1) * sizeof(WCHAR));
        }
        break;
    case VT_LPSTR:
        if (!isNull) {
            append(out, variant.pszVal, strlen(variant.pszVal) + 1);
        }
        break;
    case VT_CLSID:
        if (!isNull) {
            append(out, variant.puuid, sizeof(CLSID));
        }
        break;
    case VT_BSTR:
        if (!isNull) {
            const UINT length = SysStringLen(variant.bstrVal);
            append(out, &length, sizeof length);
            append(out, variant.bstrVal, (length + 1) * sizeof(OLECHAR));
        }
        break;
    case vtBytes:
        append(out, &variant.caub.cElems, sizeof variant.caub.cElems);
        if (!isNull) {
            append(out, variant.caub.pElems, variant.caub.cElems);
        }
        break;
    case VT_BLOB:
        append(out, &variant.blob.cbSize, sizeof variant.blob.cbSize);
        if (!isNull) {
            append(out, variant.blob.pBlobData, variant.blob.cbSize);
        }
        break;
    case vtStrings:
        append(out, &variant.calpwstr.cElems, sizeof variant.calpwstr.cElems);
        for (ULONG i = 0; !isNull && i < variant.calpwstr.cElems; ++i) {
            const LPWSTR text = variant.calpwstr.pElems[i];
            append(out, text, (wcslen(text) + 1) * sizeof(WCHAR));
        }
        break;
    default:
        append(out, &variant, sizeof variant);  // a plain value, or an interface pointer
        break;
    }
    out.push_back(isNull ? 0 : 1);
    return out;
}

bool allZero(const PROPVARIANT& variant) {
    const PROPVARIANT zero = typed(VT_EMPTY);
    return std::memcmp(&variant, &zero, sizeof variant) == 0;
}

// A destination as the caller might hand it over: never initialised.
PROPVARIANT garbage() {
    PROPVARIANT variant;
    std::memset(&variant, 0xCC, sizeof variant);
    return variant;
}

void* taskCopy(const void* data, size_t size) {
    void* block = CoTaskMemAlloc(size);
    if (block != nullptr && size != 0) {
        std::memcpy(block, data, size);
    }
    return block;
}

// Each maker returns a variant owning exactly `holds` of task memory and BSTRs.
struct TypeCase {
    const char* legend;
    PROPVARIANT (*make)();
    standin::Outstanding holds;
    bool ownsPointer;  // the copy must have its own block or string
};

constexpr standin::Outstanding nothing{0, 0, 0};
constexpr standin::Outstanding oneBlock{0, 0, 1};
constexpr standin::Outstanding oneBstr{0, 1, 0};

const TypeCase typeCases[] = {
    {"VT_EMPTY", [] { return typed(VT_EMPTY); }, nothing, false},
    {"VT_NULL", [] { return typed(VT_NULL); }, nothing, false},
    {"VT_I1",
     [] {
         PROPVARIANT v = typed(VT_I1);
         v.cVal = -5;
         return v;
     },
     nothing, false},
    {"VT_UI1",
     [] {
         PROPVARIANT v = typed(VT_UI1);
         v.bVal = 200;
         return v;
     },
     nothing, false},
    {"VT_I2",
     [] {
         PROPVARIANT v = typed(VT_I2);
         v.iVal = -30000;
         return v;
     },
     nothing, false},
    {"VT_UI2",
     [] {
         PROPVARIANT v = typed(VT_UI2);
         v.uiVal = 60000;
         return v;
     },
     nothing, false},
    {"VT_I4",
     [] {
         PROPVARIANT v = typed(VT_I4);
         v.lVal = -2000000000;
         return v;
     },
     nothing, false},
    {"VT_UI4",
     [] {
         PROPVARIANT v = typed(VT_UI4);
         v.ulVal = 4000000000u;
         return v;
     },
     nothing, false},
    {"VT_INT",
     [] {
         PROPVARIANT v = typed(VT_INT);
         v.intVal = -7;
         return v;
     },
     nothing, false},
    {"VT_UINT",
     [] {
         PROPVARIANT v = typed(VT_UINT);
         v.uintVal = 7;
         return v;
     },
     nothing, false},
    {"VT_I8",
     [] {
         PROPVARIANT v = typed(VT_I8);
         v.hVal.QuadPart = INT64_MIN + 1;
         return v;
     },
     nothing, false},
    {"VT_UI8",
     [] {
         PROPVARIANT v = typed(VT_UI8);
         v.uhVal.QuadPart = UINT64_MAX - 1;
         return v;
     },
     nothing, false},
    {"VT_R4",
     [] {
         PROPVARIANT v = typed(VT_R4);
         v.fltVal = 51.5f;
         return v;
     },
     nothing, false},
    {"VT_R8",
     [] {
         PROPVARIANT v = typed(VT_R8);
         v.dblVal = -0.1234567890123;
         return v;
     },
     nothing, false},
    {"VT_BOOL",
     [] {
         PROPVARIANT v = typed(VT_BOOL);
         v.boolVal = VARIANT_TRUE;
         return v;
     },
     nothing, false},
    {"VT_ERROR",
     [] {
         PROPVARIANT v = typed(VT_ERROR);
         v.scode = E_ACCESSDENIED;
         return v;
     },
     nothing, false},
    {"VT_FILETIME",
     [] {
         PROPVARIANT v = typed(VT_FILETIME);
         v.filetime = FILETIME{0x89ABCDEFu, 0x01D9F00Du};
         return v;
     },
     nothing, false},
    {"VT_LPWSTR",
     [] {
         PROPVARIANT v = typed(VT_LPWSTR);
         const wchar_t text[] = L"Position \u00B0";
         v.pwszVal = static_cast<LPWSTR>(taskCopy(text, sizeof text));
         return v;
     },
     oneBlock, true},
    {"VT_LPWSTR empty",
     [] {
         PROPVARIANT v = typed(VT_LPWSTR);
         v.pwszVal = static_cast<LPWSTR>(taskCopy(L"", sizeof(WCHAR)));
         return v;
     },
     oneBlock, true},
    {"VT_LPWSTR null", [] { return typed(VT_LPWSTR); }, nothing, false},
    {"VT_LPSTR",
     [] {
         PROPVARIANT v = typed(VT_LPSTR);
         v.pszVal = static_cast<LPSTR>(taskCopy("$GPGGA", 7));
         return v;
     },
     oneBlock, true},
    {"VT_LPSTR null", [] { return typed(VT_LPSTR); }, nothing, false},
    {"VT_CLSID",
     [] {
         PROPVARIANT v = typed(VT_CLSID);
         v.puuid = static_cast<CLSID*>(taskCopy(&sampleClsid, sizeof sampleClsid));
         return v;
     },
     oneBlock, true},
    {"VT_CLSID null", [] { return typed(VT_CLSID); }, nothing, false},
    {"VT_VECTOR | VT_UI1",
     [] {
         PROPVARIANT v = typed(vtBytes);
         const unsigned char bytes[] = {0x01, 0x00, 0xFF, 0x7F, 0x80};
         v.caub.cElems = sizeof bytes;
         v.caub.pElems = static_cast<UCHAR*>(taskCopy(bytes, sizeof bytes));
         return v;
     },
     oneBlock, true},
    {"VT_VECTOR | VT_UI1 with a zero-size block",
     [] {
         PROPVARIANT v = typed(vtBytes);
         v.caub.pElems = static_cast<UCHAR*>(CoTaskMemAlloc(0));
         return v;
     },
     oneBlock, true},
    {"VT_VECTOR | VT_UI1 with no block", [] { return typed(vtBytes); }, nothing, false},
    {"VT_BLOB",
     [] {
         PROPVARIANT v = typed(VT_BLOB);
         const unsigned char bytes[] = {0xDE, 0xAD, 0x00, 0xBE, 0xEF};
         v.blob.cbSize = sizeof bytes;
         v.blob.pBlobData = static_cast<BYTE*>(taskCopy(bytes, sizeof bytes));
         return v;
     },
     oneBlock, true},
    {"VT_BLOB empty", [] { return typed(VT_BLOB); }, nothing, false},
    {"VT_VECTOR | VT_LPWSTR",
     [] {
         PROPVARIANT v = typed(vtStrings);
         v.calpwstr.cElems = 2;
         v.calpwstr.pElems = static_cast<LPWSTR*>(CoTaskMemAlloc(2 * sizeof(LPWSTR)));
         v.calpwstr.pElems[0] = static_cast<LPWSTR>(taskCopy(L"COM5", 5 * sizeof(WCHAR)));
         v.calpwstr.pElems[1] = static_cast<LPWSTR>(taskCopy(L"", sizeof(WCHAR)));
         return v;
     },
     standin::Outstanding{0, 0, 3}, true},
    {"VT_VECTOR | VT_LPWSTR empty", [] { return typed(vtStrings); }, nothing, false},
    {"VT_BSTR with embedded NULs",
     [] {
         PROPVARIANT v = typed(VT_BSTR);
         v.bstrVal = SysAllocStringLen(L"N\0E\0", 4);
         return v;
     },
     oneBstr, true},
    {"VT_BSTR empty",
     [] {
         PROPVARIANT v = typed(VT_BSTR);
         v.bstrVal = SysAllocString(L"");
         return v;
     },
     oneBstr, true},
    {"VT_BSTR null", [] { return typed(VT_BSTR); }, nothing, false},
    {"VT_UNKNOWN",
     [] {
         PROPVARIANT v = typed(VT_UNKNOWN);
         v.punkVal = new CountedObject;
         return v;
     },
     nothing, false},
    {"VT_UNKNOWN null", [] { return typed(VT_UNKNOWN); }, nothing, false},
};

const TypeCase& typeCase(const std::string& legend) {
    for (const TypeCase& c : typeCases) {
        if (legend == c.legend) {
            return c;
        }
    }
    ADD_FAILURE() << "no type case " << legend;
    return typeCases[0];
}

standin::Outstanding twice(const standin::Outstanding& counts) {
    return {counts.objects * 2, counts.bstrs * 2, counts.taskMemoryBlocks * 2};
}

class PropVariants : public comtest::LeakChecked {};

TEST_F(PropVariants, CopyIsDeepAndClearingItLeavesTheOriginal) {
    for (const TypeCase& c : typeCases) {
        SCOPED_TRACE(c.legend);
        PROPVARIANT original = c.make();
        ASSERT_EQ(added(), c.holds);
        const std::vector<unsigned char> meaning = meaningOf(original);
        auto* object = original.vt == VT_UNKNOWN ? static_cast<CountedObject*>(original.punkVal)
                                                 : nullptr;

        PROPVARIANT copy = garbage();
        ASSERT_EQ(PropVariantCopy(&copy, &original), S_OK);
        EXPECT_EQ(meaningOf(copy), meaning);
        EXPECT_EQ(added(), twice(c.holds)) << "the copy does not own exactly its own parts";
        if (c.ownsPointer) {
            EXPECT_NE(pointerOf(copy), pointerOf(original))
                << "the copy shares the original's block";
        }
        if (object != nullptr) {
            EXPECT_EQ(copy.punkVal, original.punkVal);
            EXPECT_EQ(object->references(), 2u);
        }

        ASSERT_EQ(PropVariantClear(&copy), S_OK);
        EXPECT_TRUE(allZero(copy));
        EXPECT_EQ(meaningOf(original), meaning) << "clearing the copy changed the original";
        EXPECT_EQ(added(), c.holds);
        if (object != nullptr) {
            EXPECT_EQ(object->references(), 1u);
        }

        ASSERT_EQ(PropVariantClear(&original), S_OK);
        EXPECT_TRUE(allZero(original));
        EXPECT_EQ(added(), nothing);
    }
}

TEST_F(PropVariants, ClearingTheLastReferenceDestroysTheObject) {
    PROPVARIANT variant = typed(VT_UNKNOWN);
    const long liveBefore = CountedObject::live.load();
    variant.punkVal = new CountedObject;
    ASSERT_EQ(PropVariantClear(&variant), S_OK);
    EXPECT_EQ(CountedObject::live.load(), liveBefore);
}

// An object that, on its final release, clears the variant holding it, as an owner
// dropping a property might.
class ClearsItsHolder final : public IUnknown {
public:
    explicit ClearsItsHolder(PROPVARIANT* holder) : holder_(holder) {}
    STDMETHODIMP QueryInterface(REFIID, void** object) override {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        ++releases;
        const ULONG left = --references_;
        if (left == 0) {
            holderResult = PropVariantClear(holder_);
        }
        return left;
    }

    int releases = 0;
    HRESULT holderResult = E_UNEXPECTED;

private:
    PROPVARIANT* holder_;
    ULONG references_ = 1;
};

TEST_F(PropVariants, ReleaseMayClearTheSameVariant) {
    PROPVARIANT variant = typed(VT_UNKNOWN);
    ClearsItsHolder object(&variant);
    variant.punkVal = &object;
    ASSERT_EQ(PropVariantClear(&variant), S_OK);
    EXPECT_EQ(object.releases, 1) << "released twice";
    EXPECT_EQ(object.holderResult, S_OK);
    EXPECT_TRUE(allZero(variant));
}

TEST_F(PropVariants, UnsupportedTypesAreRefusedAndLeftAlone) {
    const struct {
        const char* legend;
        VARTYPE vt;
    } cases[] = {
        {"vector of another element type", VT_VECTOR | VT_I4},
        {"vector with no element type", VT_VECTOR},
        {"array", 0x2000 | VT_UI1},
        {"by reference", 0x4000 | VT_I4},
        {"dispatch interface", 9},
        {"blob as an object", 70},  // VT_BLOB_OBJECT
        {"not a type at all", 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        PROPVARIANT variant;
        std::memset(&variant, 0x5A, sizeof variant);
        variant.vt = c.vt;
        const PROPVARIANT before = variant;
        EXPECT_EQ(PropVariantClear(&variant), DISP_E_TYPEMISMATCH);
        EXPECT_EQ(std::memcmp(&variant, &before, sizeof variant), 0) << "changed by the clear";

        PROPVARIANT copy = garbage();
        EXPECT_EQ(PropVariantCopy(&copy, &variant), DISP_E_TYPEMISMATCH);
        EXPECT_TRUE(allZero(copy)) << "the refused copy left the destination unusable";
        EXPECT_EQ(std::memcmp(&variant, &before, sizeof variant), 0) << "changed by the copy";
    }
}

TEST_F(PropVariants, CopyWithoutMemoryLeavesTheDestinationEmpty) {
    const struct {
        const char* legend;
        const TypeCase& type;
        void (*arm)(unsigned);
    } cases[] = {
        {"wide string", typeCase("VT_LPWSTR"), standin::failTaskMemAlloc},
        {"narrow string", typeCase("VT_LPSTR"), standin::failTaskMemAlloc},
        {"CLSID", typeCase("VT_CLSID"), standin::failTaskMemAlloc},
        {"bytes", typeCase("VT_VECTOR | VT_UI1"), standin::failTaskMemAlloc},
        {"zero-size bytes block", typeCase("VT_VECTOR | VT_UI1 with a zero-size block"), standin::failTaskMemAlloc},
        {"BSTR", typeCase("VT_BSTR with embedded NULs"), standin::failBstrAlloc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        PROPVARIANT original = c.type.make();
        const std::vector<unsigned char> meaning = meaningOf(original);
        c.arm(1);
        PROPVARIANT copy = garbage();
        EXPECT_EQ(PropVariantCopy(&copy, &original), E_OUTOFMEMORY);
        EXPECT_TRUE(allZero(copy));
        EXPECT_EQ(added(), c.type.holds) << "the failed copy kept something";
        EXPECT_EQ(meaningOf(original), meaning);
        standin::clearFaults();
        PropVariantClear(&original);
    }
}

TEST_F(PropVariants, CopyArguments) {
    PROPVARIANT variant = typeCase("VT_LPWSTR").make();
    const PROPVARIANT before = variant;
    PROPVARIANT copy = garbage();
    EXPECT_EQ(PropVariantCopy(nullptr, &variant), E_INVALIDARG);
    EXPECT_EQ(PropVariantCopy(&copy, nullptr), E_INVALIDARG);
    EXPECT_EQ(PropVariantCopy(&variant, &variant), E_INVALIDARG) << "a copy onto itself";
    EXPECT_EQ(std::memcmp(&variant, &before, sizeof variant), 0);
    PropVariantClear(&variant);

    PROPVARIANT elementsFromNowhere = typed(vtBytes);
    elementsFromNowhere.caub.cElems = 3;
    copy = garbage();
    EXPECT_EQ(PropVariantCopy(&copy, &elementsFromNowhere), E_INVALIDARG);
    EXPECT_TRUE(allZero(copy));

    EXPECT_EQ(PropVariantClear(nullptr), S_OK);
}

// ---- Initialisers ----

TEST_F(PropVariants, InitFromFileTime) {
    const FILETIME time{0x12345678u, 0x01DA0000u};
    PROPVARIANT variant = garbage();
    ASSERT_EQ(InitPropVariantFromFileTime(&time, &variant), S_OK);
    PROPVARIANT expected = typed(VT_FILETIME);
    expected.filetime = time;
    EXPECT_EQ(std::memcmp(&variant, &expected, sizeof variant), 0);

    EXPECT_EQ(InitPropVariantFromFileTime(nullptr, &variant), E_INVALIDARG);
    EXPECT_EQ(InitPropVariantFromFileTime(&time, nullptr), E_INVALIDARG);
}

TEST_F(PropVariants, InitFromBuffer) {
    const unsigned char bytes[] = {0xB5, 0x62, 0x06, 0x00};
    const struct {
        const char* legend;
        const void* data;
        UINT size;
        bool noMemory;
        HRESULT expected;
    } cases[] = {
        {"bytes are copied", bytes, sizeof bytes, false, S_OK},
        {"zero bytes of a buffer", bytes, 0, false, S_OK},
        {"zero bytes of no buffer", nullptr, 0, false, S_OK},
        {"bytes of no buffer", nullptr, 4, false, E_INVALIDARG},
        {"no memory", bytes, sizeof bytes, true, E_OUTOFMEMORY},
        {"no memory for a zero-size block", bytes, 0, true, E_OUTOFMEMORY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        if (c.noMemory) {
            standin::failTaskMemAlloc(1);
        }
        PROPVARIANT variant = garbage();
        EXPECT_EQ(InitPropVariantFromBuffer(c.data, c.size, &variant), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(variant.vt, vtBytes);
            EXPECT_EQ(variant.caub.cElems, c.size);
            ASSERT_NE(variant.caub.pElems, nullptr);
            EXPECT_NE(static_cast<const void*>(variant.caub.pElems), c.data);
            EXPECT_EQ(std::memcmp(variant.caub.pElems, bytes, c.size), 0);
            EXPECT_EQ(added(), oneBlock);
            EXPECT_EQ(PropVariantClear(&variant), S_OK);
        } else if (c.expected == E_OUTOFMEMORY) {
            EXPECT_TRUE(allZero(variant));
        }
        EXPECT_EQ(added(), nothing);
        standin::clearFaults();
    }
    EXPECT_EQ(InitPropVariantFromBuffer(bytes, sizeof bytes, nullptr), E_INVALIDARG);
}

TEST_F(PropVariants, InitFromCLSID) {
    PROPVARIANT variant = garbage();
    ASSERT_EQ(InitPropVariantFromCLSID(sampleClsid, &variant), S_OK);
    EXPECT_EQ(variant.vt, VT_CLSID);
    ASSERT_NE(variant.puuid, nullptr);
    EXPECT_EQ(*variant.puuid, sampleClsid);
    EXPECT_EQ(added(), oneBlock);
    EXPECT_EQ(PropVariantClear(&variant), S_OK);

    standin::failTaskMemAlloc(1);
    variant = garbage();
    EXPECT_EQ(InitPropVariantFromCLSID(sampleClsid, &variant), E_OUTOFMEMORY);
    EXPECT_TRUE(allZero(variant));

    EXPECT_EQ(InitPropVariantFromCLSID(sampleClsid, nullptr), E_INVALIDARG);
}

}  // namespace
