// Run under Wine by tools/wine: the framework's named property store as the Windows
// build keeps it, in the system's registry. Prints one line per failed check and
// exits 1 when there was one.
#include <standin/Faults.h>
#include <standin/FrameworkHost.h>

#include <platform/ComBase.h>
#include <platform/Umdf.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

int failures = 0;

void check(bool passed, const std::string& what) {
    if (!passed) {
        ++failures;
        std::printf("FAIL %s\n", what.c_str());
    }
}

std::string hex(HRESULT result) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(result));
    return text;
}

constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

torven::ComPtr<IWDFNamedPropertyStore> openStore(const std::wstring& instance,
                                                 WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags,
                                                 HRESULT& result,
                                                 WDF_PROPERTY_STORE_DISPOSITION& disposition) {
    standin::FrameworkHostOptions options;
    options.instanceId = instance;
    torven::ComPtr<IWDFDevice> device;
    torven::ComPtr<IWDFNamedPropertyStore> store;
    result = standin::createDetachedDevice(options, device);
    if (SUCCEEDED(result)) {
        result = device->RetrieveDevicePropertyStore(nullptr, flags, store.put(), &disposition);
    }
    return store;
}

// A value written, and what it must read back as.
struct Case {
    const char* name;
    std::function<void(PROPVARIANT&)> make;  // the value; its storage outlives the write
    HRESULT written;
    std::function<bool(const PROPVARIANT&)> readBack;  // null when the write is refused
};

wchar_t text[] = L"Gr\u00f6\u00dfe \U0001F6F0 caf\u00e9";  // a surrogate pair among them
char narrow[] = "plain";
BYTE bytes[] = {0, 1, 0xFE};
wchar_t first[] = L"a";
wchar_t second[] = L"\u00e9t\u00e9";
wchar_t empty[] = L"";
LPWSTR twoStrings[] = {first, second};
LPWSTR withEmpty[] = {first, empty};
CLSID someClass = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};

bool isText(const PROPVARIANT& v, const wchar_t* expected) {
    return v.vt == VT_LPWSTR && v.pwszVal != nullptr && std::wcscmp(v.pwszVal, expected) == 0;
}

bool isNumber(const PROPVARIANT& v, ULONG expected) {
    return v.vt == VT_UI4 && v.ulVal == expected;
}

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"wide string", [](PROPVARIANT& v) { v.vt = VT_LPWSTR; v.pwszVal = text; }, S_OK,
         [](const PROPVARIANT& v) { return isText(v, text); }},
        {"narrow string", [](PROPVARIANT& v) { v.vt = VT_LPSTR; v.pszVal = narrow; }, S_OK,
         [](const PROPVARIANT& v) { return isText(v, L"plain"); }},
        {"signed byte", [](PROPVARIANT& v) { v.vt = VT_I1; v.cVal = -1; }, S_OK,
         [](const PROPVARIANT& v) { return isNumber(v, 0xFFFFFFFFu); }},
        {"unsigned short", [](PROPVARIANT& v) { v.vt = VT_UI2; v.uiVal = 65535; }, S_OK,
         [](const PROPVARIANT& v) { return isNumber(v, 65535); }},
        {"unsigned int", [](PROPVARIANT& v) { v.vt = VT_UI4; v.ulVal = 0x80000001u; }, S_OK,
         [](const PROPVARIANT& v) { return isNumber(v, 0x80000001u); }},
        {"blob",
         [](PROPVARIANT& v) {
             v.vt = VT_BLOB;
             v.blob.cbSize = sizeof bytes;
             v.blob.pBlobData = bytes;
         },
         S_OK,
         [](const PROPVARIANT& v) {
             return v.vt == VT_BLOB && v.blob.cbSize == sizeof bytes &&
                    std::memcmp(v.blob.pBlobData, bytes, sizeof bytes) == 0;
         }},
        {"empty blob", [](PROPVARIANT& v) { v.vt = VT_BLOB; }, S_OK,
         [](const PROPVARIANT& v) { return v.vt == VT_BLOB && v.blob.cbSize == 0; }},
        {"string array",
         [](PROPVARIANT& v) {
             v.vt = VT_VECTOR | VT_LPWSTR;
             v.calpwstr.cElems = 2;
             v.calpwstr.pElems = twoStrings;
         },
         S_OK,
         [](const PROPVARIANT& v) {
             return v.vt == (VT_VECTOR | VT_LPWSTR) && v.calpwstr.cElems == 2 &&
                    std::wcscmp(v.calpwstr.pElems[0], first) == 0 &&
                    std::wcscmp(v.calpwstr.pElems[1], second) == 0;
         }},
        {"empty string array", [](PROPVARIANT& v) { v.vt = VT_VECTOR | VT_LPWSTR; }, S_OK,
         [](const PROPVARIANT& v) {
             return v.vt == (VT_VECTOR | VT_LPWSTR) && v.calpwstr.cElems == 0;
         }},
        {"string array holding an empty string",
         [](PROPVARIANT& v) {
             v.vt = VT_VECTOR | VT_LPWSTR;
             v.calpwstr.cElems = 2;
             v.calpwstr.pElems = withEmpty;
         },
         E_INVALIDARG, nullptr},
        {"double", [](PROPVARIANT& v) { v.vt = VT_R8; v.dblVal = 1.5; }, E_INVALIDARG, nullptr},
        // Not among the integer types the framework lists for its store.
        {"platform int", [](PROPVARIANT& v) { v.vt = VT_INT; v.intVal = 1; }, E_INVALIDARG,
         nullptr},
        {"class id", [](PROPVARIANT& v) { v.vt = VT_CLSID; v.puuid = &someClass; }, E_INVALIDARG,
         nullptr},
        {"null string", [](PROPVARIANT& v) { v.vt = VT_LPWSTR; }, E_INVALIDARG, nullptr},
    };
    return table;
}

void checkValues(IWDFNamedPropertyStore* store) {
    for (const Case& each : cases()) {
        const std::wstring name = L"Value " + std::to_wstring(&each - cases().data());
        PROPVARIANT value{};
        each.make(value);
        const HRESULT written = store->SetNamedValue(name.c_str(), &value);
        check(written == each.written,
              std::string(each.name) + ": written with " + hex(written));
        PROPVARIANT read{};
        const HRESULT answered = store->GetNamedValue(name.c_str(), &read);
        if (each.readBack) {
            check(answered == S_OK && each.readBack(read),
                  std::string(each.name) + ": read back with " + hex(answered));
        } else {
            check(answered == notFound,
                  std::string(each.name) + ": a refused value reads as " + hex(answered));
        }
        PropVariantClear(&read);
    }
}

void checkNames(IWDFNamedPropertyStore* store) {
    PROPVARIANT value{};
    value.vt = VT_UI4;
    value.ulVal = 7;
    check(store->SetNamedValue(L"MixedCase", &value) == S_OK, "a value under a mixed-case name");
    PROPVARIANT read{};
    check(store->GetNamedValue(L"MIXEDCASE", &read) == S_OK && isNumber(read, 7),
          "names compare without regard to case");
    PropVariantClear(&read);
    check(store->GetNamedValue(L"Absent", &read) == notFound && read.vt == VT_EMPTY,
          "a missing value answers ERROR_FILE_NOT_FOUND and leaves the variant empty");
    DWORD count = 0;
    check(store->GetNameCount(&count) == S_OK && count > 0, "the names are counted");
    bool found = false;
    for (DWORD index = 0; index < count; ++index) {
        PWSTR name = nullptr;
        if (store->GetNameAt(index, &name) == S_OK) {
            found = found || std::wcscmp(name, L"MixedCase") == 0;
            CoTaskMemFree(name);
        }
    }
    check(found, "GetNameAt lists the name with its own spelling");
    PWSTR beyond = nullptr;
    check(store->GetNameAt(count, &beyond) == HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS) &&
              beyond == nullptr,
          "GetNameAt past the last name answers ERROR_NO_MORE_ITEMS");
}

}  // namespace

int main() {
    const std::wstring instance =
        L"ROOT\\TORVEN_STORE_CHECK\\" + std::to_wstring(GetCurrentProcessId());
    {
        HRESULT result = S_OK;
        WDF_PROPERTY_STORE_DISPOSITION disposition{};
        openStore(instance, WdfPropertyStoreNormal, result, disposition);
        check(result == notFound, "a store that is not there, not made: " + hex(result));

        auto store = openStore(instance, WdfPropertyStoreCreateIfMissing, result, disposition);
        check(result == S_OK && disposition == CreatedNewStore, "a missing store is made");
        if (store) {
            checkValues(store.get());
            checkNames(store.get());
        }
        auto again = openStore(instance, WdfPropertyStoreCreateIfMissing, result, disposition);
        check(result == S_OK && disposition == OpenedExistingStore, "a store made is found again");
        PROPVARIANT kept{};
        check(again && again->GetNamedValue(L"Value 0", &kept) == S_OK && isText(kept, text),
              "what one store object wrote, another reads");
        PropVariantClear(&kept);
    }
    RegDeleteTreeW(HKEY_LOCAL_MACHINE,
                   (L"SYSTEM\\CurrentControlSet\\Enum\\ROOT\\TORVEN_STORE_CHECK\\" +
                    std::to_wstring(GetCurrentProcessId()))
                       .c_str());
    check(standin::outstanding().objects == 0, "every framework object is given back");
    std::printf("%s\n", failures == 0 ? "registry store: all checks passed" : "registry store: failed");
    return failures == 0 ? 0 : 1;
}
