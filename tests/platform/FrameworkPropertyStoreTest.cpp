// The device's named property store: kept in a file per device under the host's
// folder, so that values outlive the host, and never lost or misread after a crash.
#include "AllocationFaults.h"
#include "FrameworkTestSupport.h"

#include <platform/PropVariant.h>
#include <standin/Faults.h>
#include <standin/PropertyStoreFile.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace {

using frameworktest::FrameworkTest;
using standin::FrameworkHost;
using torven::ComPtr;

constexpr HRESULT notFound = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

const GUID someClass = {
    0x8e6c2f4a, 0x1b3d, 0x4c5e, {0x9f, 0x70, 0x81, 0x92, 0xa3, 0xb4, 0xc5, 0xd6}};
constexpr HRESULT readFault = HRESULT_FROM_WIN32(30);   // ERROR_READ_FAULT
constexpr HRESULT writeFault = HRESULT_FROM_WIN32(29);  // ERROR_WRITE_FAULT

class PropertyStore : public FrameworkTest {
protected:
    // One host's life: the store of its device, given to use, then the host stopped.
    template <typename Use>
    void withStore(Use use, const standin::FrameworkHostOptions& with) {
        std::unique_ptr<FrameworkHost> host = startHost(with);
        ASSERT_TRUE(host);
        ComPtr<IWDFFile> file;
        ASSERT_EQ(host->createFile(file), S_OK);
        ComPtr<IWDFNamedPropertyStore> store;
        ASSERT_EQ(deviceOf(file.get())->RetrieveDevicePropertyStore(
                      nullptr, WdfPropertyStoreCreateIfMissing, store.put(), nullptr),
                  S_OK);
        use(store.get());
        store = nullptr;
        host->closeFile(file);
        EXPECT_EQ(host->stop(), S_OK);
    }
    template <typename Use>
    void withStore(Use use) {
        withStore(use, options());
    }

    static void setString(IWDFNamedPropertyStore* store, LPCWSTR name, LPCWSTR text) {
        PROPVARIANT value{};
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<LPWSTR>(text);
        EXPECT_EQ(store->SetNamedValue(name, &value), S_OK);
    }

    static std::wstring getString(IWDFNamedPropertyStore* store, LPCWSTR name,
                                  HRESULT expected = S_OK) {
        PROPVARIANT value{};
        EXPECT_EQ(store->GetNamedValue(name, &value), expected);
        std::wstring text;
        if (value.vt == VT_LPWSTR) {
            text = value.pwszVal;
        } else {
            EXPECT_EQ(value.vt, VT_EMPTY);
        }
        PropVariantClear(&value);
        return text;
    }

    // The files in the store folder.
    std::vector<std::filesystem::path> storeFiles() const {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(storeFolder())) {
            files.push_back(entry.path());
        }
        return files;
    }

    std::filesystem::path theStoreFile() const {
        const std::vector<std::filesystem::path> files = storeFiles();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::filesystem::path() : files.front();
    }

    static std::string contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The descriptors the process has open.
    static size_t openDescriptors() {
        const std::filesystem::directory_iterator listing("/proc/self/fd");
        return static_cast<size_t>(std::distance(begin(listing), end(listing)));
    }

    static void overwrite(const std::filesystem::path& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
};

TEST_F(PropertyStore, KeepsValuesForTheNextHostAsTheRegistryGivesThemBack) {
    struct Case {
        const char* legend;
        LPCWSTR name;
        PROPVARIANT written;
        VARTYPE readType;
    };
    PROPVARIANT lpwstr{};
    lpwstr.vt = VT_LPWSTR;
    lpwstr.pwszVal = const_cast<LPWSTR>(L"{0C2B4D6F-8A1E-4F3C-9B5D-7E6F8A9B0C1D}");
    PROPVARIANT awkward{};
    awkward.vt = VT_LPWSTR;
    awkward.pwszVal = const_cast<LPWSTR>(L"two words \"quoted\" 100% \x00E9\x4E16\n");
    PROPVARIANT empty{};
    empty.vt = VT_LPWSTR;
    empty.pwszVal = const_cast<LPWSTR>(L"");
    PROPVARIANT ui4{};
    ui4.vt = VT_UI4;
    ui4.ulVal = 4000000000u;
    PROPVARIANT i4{};
    i4.vt = VT_I4;
    i4.lVal = -5;
    BYTE bytes[] = {0x00, 0x9F, 0xFF, 0x20};
    PROPVARIANT blob{};
    blob.vt = VT_BLOB;
    blob.blob.cbSize = sizeof bytes;
    blob.blob.pBlobData = bytes;
    LPWSTR texts[] = {const_cast<LPWSTR>(L"COM5"), const_cast<LPWSTR>(L"\x00E9"),
                      const_cast<LPWSTR>(L"two words \"quoted\"")};
    PROPVARIANT strings{};
    strings.vt = VT_VECTOR | VT_LPWSTR;
    strings.calpwstr.cElems = 3;
    strings.calpwstr.pElems = texts;
    PROPVARIANT noStrings{};
    noStrings.vt = VT_VECTOR | VT_LPWSTR;
    const Case cases[] = {
        {"a string", L"TorvenLocation", lpwstr, VT_LPWSTR},
        {"a string the file must escape, under a name that must be escaped too",
         L"name with spaces", awkward, VT_LPWSTR},
        {"an empty string under an empty name", L"", empty, VT_LPWSTR},
        {"an unsigned integer", L"Retries", ui4, VT_UI4},
        {"a signed integer reads back as its 32 bits, unsigned", L"Offset", i4, VT_UI4},
        {"bytes", L"Blob", blob, VT_BLOB},
        {"strings, one the file must escape", L"Ports", strings, VT_VECTOR | VT_LPWSTR},
        {"no strings", L"None", noStrings, VT_VECTOR | VT_LPWSTR},
    };
    withStore([&](IWDFNamedPropertyStore* store) {
        for (const Case& c : cases) {
            EXPECT_EQ(store->SetNamedValue(c.name, &c.written), S_OK) << c.legend;
        }
    });
    withStore([&](IWDFNamedPropertyStore* store) {
        for (const Case& c : cases) {
            PROPVARIANT read{};
            ASSERT_EQ(store->GetNamedValue(c.name, &read), S_OK) << c.legend;
            EXPECT_EQ(read.vt, c.readType) << c.legend;
            switch (c.readType) {
                case VT_LPWSTR:
                    EXPECT_STREQ(read.pwszVal, c.written.pwszVal) << c.legend;
                    break;
                case VT_UI4:
                    EXPECT_EQ(read.ulVal, static_cast<ULONG>(c.written.lVal)) << c.legend;
                    break;
                case VT_BLOB:
                    EXPECT_EQ(std::vector<BYTE>(read.blob.pBlobData,
                                                read.blob.pBlobData + read.blob.cbSize),
                              std::vector<BYTE>(std::begin(bytes), std::end(bytes)))
                        << c.legend;
                    break;
                default:
                    ASSERT_EQ(read.calpwstr.cElems, c.written.calpwstr.cElems) << c.legend;
                    for (ULONG i = 0; i < read.calpwstr.cElems; ++i) {
                        EXPECT_STREQ(read.calpwstr.pElems[i], c.written.calpwstr.pElems[i])
                            << c.legend;
                    }
            }
            PropVariantClear(&read);
        }
        DWORD count = 0;
        EXPECT_EQ(store->GetNameCount(&count), S_OK);
        EXPECT_EQ(count, std::size(cases));
    });
}

TEST_F(PropertyStore, AnswersNotFoundForAnAbsentNameWithAnEmptyVariant) {
    withStore([](IWDFNamedPropertyStore* store) {
        PROPVARIANT value{};
        value.vt = VT_UI4;
        value.ulVal = 7;
        EXPECT_EQ(store->GetNamedValue(L"TorvenLocation", &value), notFound);
        EXPECT_EQ(value.vt, VT_EMPTY);
    });
}

TEST_F(PropertyStore, ComparesNamesWithoutCaseAndKeepsAReplacedValueInPlace) {
    withStore([](IWDFNamedPropertyStore* store) {
        setString(store, L"Alpha", L"1");
        setString(store, L"Beta", L"2");
        setString(store, L"ALPHA", L"3");
        DWORD count = 0;
        EXPECT_EQ(store->GetNameCount(&count), S_OK);
        EXPECT_EQ(count, 2u);
        PWSTR first = nullptr;
        ASSERT_EQ(store->GetNameAt(0, &first), S_OK);
        EXPECT_STREQ(first, L"Alpha");
        CoTaskMemFree(first);
        PWSTR beyond = nullptr;
        EXPECT_EQ(store->GetNameAt(2, &beyond), HRESULT_FROM_WIN32(259));  // ERROR_NO_MORE_ITEMS
        EXPECT_EQ(beyond, nullptr);
        EXPECT_EQ(getString(store, L"alpha"), L"3");
    });
}

TEST_F(PropertyStore, OpensAsItsFlagsSay) {
    std::unique_ptr<FrameworkHost> host = startHost();
    ASSERT_TRUE(host);
    ComPtr<IWDFFile> file;
    ASSERT_EQ(host->createFile(file), S_OK);
    const ComPtr<IWDFDevice> device = deviceOf(file.get());
    struct Case {
        const char* legend;
        WDF_PROPERTY_STORE_RETRIEVE_FLAGS flags;
        HRESULT expected;
        WDF_PROPERTY_STORE_DISPOSITION disposition;
    } const cases[] = {
        {"a missing store, not to be made", WdfPropertyStoreNormal, notFound, CreatedNewStore},
        {"a volatile store, which is not kept here", WdfPropertyStoreCreateVolatile,
         E_INVALIDARG, CreatedNewStore},
        {"a missing store, to be made", WdfPropertyStoreCreateIfMissing, S_OK, CreatedNewStore},
        {"a store made before, if missing", WdfPropertyStoreCreateIfMissing, S_OK,
         OpenedExistingStore},
        {"a store made before", WdfPropertyStoreNormal, S_OK, OpenedExistingStore},
    };
    for (const Case& c : cases) {
        ComPtr<IWDFNamedPropertyStore> store;
        auto disposition = static_cast<WDF_PROPERTY_STORE_DISPOSITION>(-1);
        EXPECT_EQ(device->RetrieveDevicePropertyStore(nullptr, c.flags, store.put(), &disposition),
                  c.expected)
            << c.legend;
        EXPECT_EQ(bool(store), SUCCEEDED(c.expected)) << c.legend;
        if (SUCCEEDED(c.expected)) {
            EXPECT_EQ(disposition, c.disposition) << c.legend;
        }
    }
    host->closeFile(file);
}

TEST_F(PropertyStore, KeepsEachDeviceInAFileOfItsOwnInsideTheFolder) {
    const std::wstring identifiers[] = {
        frameworktest::instanceId,
        L"..\\..\\escaped",
        L"../../escaped",
        L"/etc/escaped",
        L"USB\\VID_1234&PID_5678&MI_02\\6&1A2B3C&0&0003",
        L"usb\\vid_1234&pid_5678&mi_02\\6&1a2b3c&0&0002",
        L"",
        L"\x00C4\x4E16\\%41",
        L"%41",
    };
    for (const std::wstring& id : identifiers) {
        standin::FrameworkHostOptions device = options();
        device.instanceId = id;
        withStore([&](IWDFNamedPropertyStore* store) { setString(store, L"Id", id.c_str()); },
                  device);
    }
    for (const std::wstring& id : identifiers) {
        standin::FrameworkHostOptions device = options();
        device.instanceId = id;
        withStore([&](IWDFNamedPropertyStore* store) { EXPECT_EQ(getString(store, L"Id"), id); },
                  device);
    }
    EXPECT_EQ(storeFiles().size(), std::size(identifiers));
    std::vector<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"stores"}) << "a store escaped its folder";
    EXPECT_FALSE(std::filesystem::exists("/etc/escaped.store"));
}

// Forms another writer may leave, none of them in doubt: each reads in full, with no
// warning and nothing set aside.
TEST_F(PropertyStore, ReadsWhatIsUnambiguousAsWritten) {
    withStore([](IWDFNamedPropertyStore* store) {
        setString(store, L"TorvenLocation", L"{0C2B4D6F-8A1E-4F3C-9B5D-7E6F8A9B0C1D}");
        setString(store, L"Other", L"value");
    });
    const std::filesystem::path file = theStoreFile();
    const std::string good = contents(file);
    const std::string header = good.substr(0, good.find('\n') + 1);
    const std::string values = good.substr(header.size(), good.rfind("end ") - header.size());
    const std::string firstValue = values.substr(0, values.find('\n') + 1);
    const auto crlf = [](std::string text) {
        for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) {
            text.insert(at, "\r");
        }
        return text;
    };
    const std::string bom = "\xEF\xBB\xBF";
    struct Case {
        const char* legend;
        std::string text;
    } const cases[] = {
        {"CRLF line ends", crlf(good)},
        {"no newline after the end line", good.substr(0, good.size() - 1)},
        {"a byte-order mark", bom + good},
        {"all three at once", bom + crlf(good.substr(0, good.size() - 1))},
        {"lines after the end line", good + "appended by hand\n\nend 7\n"},
        {"one value given twice alike", header + firstValue + values + "end 3\n"},
        {"a later version's header",
         "torven-named-property-store 2\n" + good.substr(header.size())},
    };
    for (const Case& c : cases) {
        overwrite(file, c.text);
        testing::internal::CaptureStderr();
        withStore([&](IWDFNamedPropertyStore* store) {
            EXPECT_EQ(getString(store, L"TorvenLocation"),
                      L"{0C2B4D6F-8A1E-4F3C-9B5D-7E6F8A9B0C1D}")
                << c.legend;
            EXPECT_EQ(getString(store, L"Other"), L"value") << c.legend;
            DWORD count = 0;
            EXPECT_EQ(store->GetNameCount(&count), S_OK) << c.legend;
            EXPECT_EQ(count, 2u) << c.legend;
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.legend;
        EXPECT_EQ(storeFiles(), std::vector<std::filesystem::path>{file}) << c.legend;
    }
    overwrite(file, "");
    withStore([](IWDFNamedPropertyStore* store) {
        DWORD count = 1;
        EXPECT_EQ(store->GetNameCount(&count), S_OK);
        EXPECT_EQ(count, 0u) << "an empty file is an empty store";
    });
}

// A file that cannot be read in full is read as far as it goes, and kept aside before
// the store is written anew, with one warning that names the copy.
TEST_F(PropertyStore, KeepsAFileItCannotReadInFullAsideAndReadsWhatItCan) {
    const std::string header = "torven-named-property-store 1\n";
    const std::string id = "string \"TorvenLocation\" \"{0C2B4D6F-8A1E-4F3C-9B5D-7E6F8A9B0C1D}\"\n";
    const std::string other = "string \"Other\" \"value\"\n";
    struct Case {
        const char* legend;
        std::string text;
        std::set<std::wstring> read;  // the names still read
        std::string why;
    } const cases[] = {
        {"cut inside its last value", header + id + other.substr(0, 12), {L"TorvenLocation"},
         "line 3: cut short"},
        {"cut before its end line", header + id + other, {L"TorvenLocation", L"Other"},
         "no end line"},
        {"an end line that miscounts", header + id + other + "end 3\n",
         {L"TorvenLocation", L"Other"}, "line 4: the end counts 3 values, the file has 2"},
        {"only its header", header, {}, "no end line"},
        {"binary garbage", std::string("\x00\xFF\x10garbage\n\x7F", 12), {},
         "does not begin as a property store does"},
        {"a value of an unknown kind", header + id + "float \"X\" 1.5\n" + other + "end 3\n",
         {L"TorvenLocation", L"Other"}, "line 3: not a value this version can read"},
        {"a broken escape", header + "string \"X\" \"%4\"\n" + id + "end 2\n",
         {L"TorvenLocation"}, "line 2: not a value"},
        {"an integer too large", header + id + "integer \"X\" 4294967296\nend 2\n",
         {L"TorvenLocation"}, "line 3: not a value"},
        {"one name given two different values",
         header + id + other +
             "string \"TORVENLOCATION\" \"{00000000-0000-0000-0000-000000000000}\"\nend 3\n",
         {L"Other"}, "line 4: a second, different value under one name"},
    };
    withStore([](IWDFNamedPropertyStore* store) { setString(store, L"TorvenLocation", L"x"); });
    const std::filesystem::path file = theStoreFile();
    std::filesystem::path kept = file;
    kept += ".unreadable";
    for (const Case& c : cases) {
        std::filesystem::remove(kept);
        overwrite(file, c.text);
        testing::internal::CaptureStderr();
        withStore([&](IWDFNamedPropertyStore* store) {
            DWORD count = 0;
            EXPECT_EQ(store->GetNameCount(&count), S_OK) << c.legend;
            EXPECT_EQ(count, c.read.size()) << c.legend;
            for (const wchar_t* name : {L"TorvenLocation", L"Other"}) {
                const bool read = c.read.count(name) != 0;
                EXPECT_EQ(getString(store, name, read ? S_OK : notFound).empty(), !read)
                    << c.legend;
            }
        });
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1)
            << c.legend << ": " << warning;
        EXPECT_NE(warning.find("could not be read in full"), std::string::npos) << warning;
        EXPECT_NE(warning.find(c.why), std::string::npos) << c.legend << ": " << warning;
        EXPECT_NE(warning.find("kept as " + kept.string()), std::string::npos) << warning;
        EXPECT_EQ(contents(kept), c.text) << c.legend << ": the file as it was, kept";

        // What could be read is now the store, whole: it reads again without a word.
        testing::internal::CaptureStderr();
        withStore([&](IWDFNamedPropertyStore* store) {
            DWORD count = 0;
            EXPECT_EQ(store->GetNameCount(&count), S_OK);
            EXPECT_EQ(count, c.read.size()) << c.legend;
        });
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.legend;
    }

    // A copy kept before is never replaced by the next.
    overwrite(file, header);
    testing::internal::CaptureStderr();
    withStore([](IWDFNamedPropertyStore* store) { getString(store, L"TorvenLocation", notFound); });
    EXPECT_NE(testing::internal::GetCapturedStderr().find("kept as " + kept.string() + "-2"),
              std::string::npos);
    EXPECT_EQ(contents(kept), cases[std::size(cases) - 1].text);
}

// When the copy cannot be made, the file stays as it is: a read still takes what it
// can, a write fails rather than replace it.
TEST_F(PropertyStore, AFileThatCannotBeKeptAsideIsNeverReplaced) {
    withStore([](IWDFNamedPropertyStore* store) { setString(store, L"TorvenLocation", L"x"); });
    const std::filesystem::path file = theStoreFile();
    const std::string damaged =
        "torven-named-property-store 1\nstring \"TorvenLocation\" \"kept\"\nfloat \"X\" 1\nend 2\n";
    overwrite(file, damaged);
    testing::internal::CaptureStderr();
    withStore([](IWDFNamedPropertyStore* store) {
        standin::failPropertyStoreWrite(1);
        EXPECT_EQ(getString(store, L"TorvenLocation"), L"kept");
        standin::failPropertyStoreWrite(1);
        PROPVARIANT value{};
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<LPWSTR>(L"new");
        EXPECT_EQ(store->SetNamedValue(L"Other", &value), writeFault);
    });
    const std::string warning = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    EXPECT_NE(warning.find("could not be kept aside"), std::string::npos) << warning;
    EXPECT_EQ(contents(file), damaged);
    EXPECT_EQ(storeFiles(), std::vector<std::filesystem::path>{file});
}

// A FIFO would block a read until a writer came, a device would be opened, and a
// write would put a file in place of either.
TEST_F(PropertyStore, RefusesAPathThatIsNotARegularFileWithoutOpeningIt) {
    const std::string fifo = folder + "/fifo.store";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string subfolder = folder + "/folder.store";
    std::filesystem::create_directory(subfolder);
    std::vector<std::string> paths{fifo, subfolder};
    // A null device of the test's own, never /dev/null itself: a store that failed
    // to refuse it would put a file in its place. Only root may make one.
    const std::string node = folder + "/device.store";
    if (mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0) {
        paths.push_back(node);
    } else {
        std::printf("[  SKIPPED ] the case of a device: no device node can be made here\n");
    }
    for (const std::string& path : paths) {
        standin::FrameworkHostOptions named = options();
        named.propertyStoreFile = frameworktest::wide(path);
        ComPtr<IWDFDevice> device;
        ASSERT_EQ(standin::createDetachedDevice(named, device), S_OK);
        for (const auto flags : {WdfPropertyStoreNormal, WdfPropertyStoreCreateIfMissing}) {
            ComPtr<IWDFNamedPropertyStore> store;
            EXPECT_EQ(device->RetrieveDevicePropertyStore(nullptr, flags, store.put(), nullptr),
                      HRESULT_FROM_WIN32(222))  // ERROR_BAD_FILE_TYPE
                << path;
            EXPECT_FALSE(store);
        }
    }
    EXPECT_EQ(std::filesystem::status(fifo).type(), std::filesystem::file_type::fifo);
    EXPECT_TRUE(paths.size() < 3 || std::filesystem::is_character_file(node));
}

// However long the instance identifier, its store has a file name the file system
// takes, of its own, and the host is told which.
TEST_F(PropertyStore, GivesEveryIdentifierAFileNameThatFits) {
    const std::wstring stem = L"USB\\VID_1234&PID_5678&MI_02\\6&";
    const std::wstring identifiers[] = {
        stem + std::wstring(190, L'A'),
        stem + std::wstring(300, L'A'),
        stem + std::wstring(300, L'A') + L"B",
        stem + std::wstring(300, L'A') + L"C",
        stem + std::wstring(990, L'A'),
        // Each written "%C3%A9": the kept part ends at one of its three places.
        stem + std::wstring(100, L'\x00E9'),
        stem + L"A" + std::wstring(100, L'\x00E9'),
        stem + L"AA" + std::wstring(100, L'\x00E9'),
    };
    std::set<std::string> files;
    for (const std::wstring& id : identifiers) {
        standin::FrameworkHostOptions device = options();
        device.instanceId = id;
        withStore([&](IWDFNamedPropertyStore* store) { setString(store, L"Id", id.c_str()); },
                  device);
        std::string named;
        ASSERT_EQ(standin::propertyStoreFile(device, named), S_OK);
        EXPECT_TRUE(std::filesystem::is_regular_file(named)) << named;
        const std::string name = std::filesystem::path(named).filename().string();
        EXPECT_LE(name.size(), 240u) << name;
        EXPECT_EQ(name.rfind("device-USB%5CVID_1234%26PID_5678%26MI_02%5C6%26", 0), 0u) << name;
        // What is kept of the identifier's part holds whole escapes only.
        const size_t cut = name.find('~');
        size_t at = 0;
        while (at < std::min(cut, name.size())) {
            at += name[at] == '%' ? 3 : 1;
        }
        EXPECT_TRUE(cut == std::string::npos || at == cut) << "an escape cut in two: " << name;
        files.insert(named);
    }
    EXPECT_EQ(files.size(), std::size(identifiers)) << "two identifiers shared a file";
    EXPECT_EQ(storeFiles().size(), std::size(identifiers));
    for (const std::wstring& id : identifiers) {
        standin::FrameworkHostOptions device = options();
        device.instanceId = id;
        withStore([&](IWDFNamedPropertyStore* store) { EXPECT_EQ(getString(store, L"Id"), id); },
                  device);
    }
}

// The digest in a long name is SHA-256's (its first 16 bytes): the name of a store must
// not change from one version to the next. Expected digests by Python's hashlib, over
// lengths that leave the last block one part or two.
TEST_F(PropertyStore, NamesALongIdentifiersStoreByItsSha256) {
    const struct {
        size_t length;
        const char* digest;
    } cases[] = {
        {300, "9835FA6BF4E20A9B9EA812506302E989"},
        {316, "051048A88A92A9379301C91AE2E990A9"},
        {320, "FEE1A848CB6763C3088A0E523541B46A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        standin::FrameworkHostOptions device = options();
        device.instanceId = std::wstring(c.length, L'a');
        std::string named;
        ASSERT_EQ(standin::propertyStoreFile(device, named), S_OK);
        const std::string name = std::filesystem::path(named).filename().string();
        EXPECT_EQ(name, "device-" + std::string(194, 'a') + "~" + c.digest + ".store");
    }
}

// A store named through a symbolic link is the file the link leads to; the link
// stays.
TEST_F(PropertyStore, WritesAStoreNamedThroughALinkWhereItLeads) {
    const std::string target = folder + "/real.store";
    const std::string link = folder + "/link.store";
    const auto storeAt = [this](const std::string& path, ComPtr<IWDFNamedPropertyStore>& store) {
        standin::FrameworkHostOptions named = options();
        named.propertyStoreFile = frameworktest::wide(path);
        ComPtr<IWDFDevice> device;
        ASSERT_EQ(standin::createDetachedDevice(named, device), S_OK);
        ASSERT_EQ(device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                      store.put(), nullptr),
                  S_OK);
    };
    {
        ComPtr<IWDFNamedPropertyStore> store;
        storeAt(target, store);
        setString(store.get(), L"Kept", L"first");
    }
    std::filesystem::create_symlink(target, link);
    ComPtr<IWDFNamedPropertyStore> store;
    storeAt(link, store);
    ASSERT_TRUE(store);
    EXPECT_EQ(getString(store.get(), L"Kept"), L"first");
    setString(store.get(), L"Kept", L"second");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_NE(contents(target).find("second"), std::string::npos);
}

// A crash between writing the next file and renaming it over the store leaves the
// temporary file behind, whole or not. Reads never look at it, and writes leave it
// alone: each makes a temporary file of a name of its own, so that two writers never
// share one.
TEST_F(PropertyStore, IgnoresTheTemporaryFileAnInterruptedWriteLeft) {
    withStore([](IWDFNamedPropertyStore* store) { setString(store, L"TorvenLocation", L"old"); });
    const std::filesystem::path file = theStoreFile();
    for (const char* suffix : {".tmp", ".tmp-a1B2c3"}) {
        std::filesystem::path leftover = file;
        leftover += suffix;
        const std::string left = contents(file).substr(0, 20);
        overwrite(leftover, left);
        withStore([](IWDFNamedPropertyStore* store) {
            EXPECT_EQ(getString(store, L"TorvenLocation"), L"old");
            setString(store, L"TorvenLocation", L"new");
        });
        withStore([](IWDFNamedPropertyStore* store) {
            EXPECT_EQ(getString(store, L"TorvenLocation"), L"new");
            setString(store, L"TorvenLocation", L"old");
        });
        EXPECT_EQ(contents(leftover), left) << suffix;
        std::vector<std::filesystem::path> expected{file, leftover};
        std::vector<std::filesystem::path> found = storeFiles();
        std::sort(expected.begin(), expected.end());
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, expected) << "a write left a temporary file of its own behind";
        std::filesystem::remove(leftover);
    }
}

TEST_F(PropertyStore, AFailedReadReadsNothingAndAFailedWriteLeavesTheValueItFound) {
    withStore([](IWDFNamedPropertyStore* store) {
        setString(store, L"TorvenLocation", L"kept");
        standin::failPropertyStoreRead(1);
        EXPECT_EQ(getString(store, L"TorvenLocation", readFault), L"");
        EXPECT_EQ(getString(store, L"TorvenLocation"), L"kept") << "only the armed read fails";

        standin::failPropertyStoreWrite(1);
        PROPVARIANT value{};
        value.vt = VT_LPWSTR;
        value.pwszVal = const_cast<LPWSTR>(L"lost");
        EXPECT_EQ(store->SetNamedValue(L"TorvenLocation", &value), writeFault);
        EXPECT_EQ(getString(store, L"TorvenLocation"), L"kept");
    });
    withStore([](IWDFNamedPropertyStore* store) {
        EXPECT_EQ(getString(store, L"TorvenLocation"), L"kept");
    });
    EXPECT_EQ(storeFiles().size(), 1u) << "a failed write left its temporary file";
}

TEST_F(PropertyStore, RefusesValuesItCannotKeep) {
    withStore([](IWDFNamedPropertyStore* store) {
        PROPVARIANT real{};
        real.vt = VT_R8;
        real.dblVal = 1.5;
        PROPVARIANT noString{};
        noString.vt = VT_LPWSTR;
        // Types the framework does not list for its store.
        PROPVARIANT clsid{};
        clsid.vt = VT_CLSID;
        clsid.puuid = const_cast<CLSID*>(&someClass);
        PROPVARIANT platformInt{};
        platformInt.vt = VT_INT;
        PROPVARIANT bytes{};
        bytes.vt = VT_VECTOR | VT_UI1;
        // The registry's form of an array ends at its first empty string.
        LPWSTR withEmpty[] = {const_cast<LPWSTR>(L"COM5"), const_cast<LPWSTR>(L"")};
        PROPVARIANT stringsWithEmpty{};
        stringsWithEmpty.vt = VT_VECTOR | VT_LPWSTR;
        stringsWithEmpty.calpwstr.cElems = 2;
        stringsWithEmpty.calpwstr.pElems = withEmpty;
        LPWSTR withNull[] = {const_cast<LPWSTR>(L"COM5"), nullptr};
        PROPVARIANT stringsWithNull{};
        stringsWithNull.vt = VT_VECTOR | VT_LPWSTR;
        stringsWithNull.calpwstr.cElems = 2;
        stringsWithNull.calpwstr.pElems = withNull;
        struct Case {
            const char* legend;
            LPCWSTR name;
            const PROPVARIANT* value;
            HRESULT expected;
        } const cases[] = {
            {"a floating-point value", L"X", &real, E_INVALIDARG},
            {"a string type without a string", L"X", &noString, E_INVALIDARG},
            {"a class identifier", L"X", &clsid, E_INVALIDARG},
            {"VT_INT", L"X", &platformInt, E_INVALIDARG},
            {"a vector of bytes rather than a blob", L"X", &bytes, E_INVALIDARG},
            {"a string array holding an empty string", L"X", &stringsWithEmpty, E_INVALIDARG},
            {"a string array holding no string", L"X", &stringsWithNull, E_INVALIDARG},
            {"no name", nullptr, &real, E_INVALIDARG},
            {"no value", L"X", nullptr, E_POINTER},
        };
        for (const Case& c : cases) {
            EXPECT_EQ(store->SetNamedValue(c.name, c.value), c.expected) << c.legend;
        }
        DWORD count = 1;
        EXPECT_EQ(store->GetNameCount(&count), S_OK);
        EXPECT_EQ(count, 0u);
    });
}

// A host told which file to keep the store in uses that file, wherever it lies and
// whatever the instance identifier, and the next device given it reads it back.
TEST_F(PropertyStore, ANamedFileIsTheStore) {
    const std::string file = folder + "/elsewhere/kept.store";
    standin::FrameworkHostOptions named = options();
    named.propertyStoreFile = frameworktest::wide(file);
    for (const std::wstring& id :
         {frameworktest::instanceId, std::wstring(L"USB\\VID_0000&PID_0000\\7")}) {
        named.instanceId = id;
        ComPtr<IWDFDevice> device;
        ASSERT_EQ(standin::createDetachedDevice(named, device), S_OK);
        ComPtr<IWDFNamedPropertyStore> store;
        ASSERT_EQ(device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                      store.put(), nullptr),
                  S_OK);
        if (id == frameworktest::instanceId) {
            setString(store.get(), L"Kept", L"across devices");
        } else {
            EXPECT_EQ(getString(store.get(), L"Kept"), L"across devices");
        }
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(storeFolder())) << "nothing is kept in the folder";
}

// Each allocation in turn fails while a store is opened, written and read back: each
// call answers as it would or E_OUTOFMEMORY with nothing handed out, a write that
// failed leaves the file as it was, and nothing is kept.
TEST_F(PropertyStore, EveryAllocationFailingInTurnAnswersOutOfMemory) {
    ComPtr<IWDFDevice> device;
    ASSERT_EQ(standin::createDetachedDevice(options(), device), S_OK);
    const auto open = [&](ComPtr<IWDFNamedPropertyStore>& store,
                          WDF_PROPERTY_STORE_DISPOSITION* disposition) {
        return device->RetrieveDevicePropertyStore(nullptr, WdfPropertyStoreCreateIfMissing,
                                                   store.put(), disposition);
    };
    const std::wstring kept = L"the value kept before";
    const struct {
        const char* legend;
        bool storeThere;
    } cases[] = {
        {"a store to be made", false},
        {"a store made before, with a value in it", true},
    };
    for (const auto& c : cases) {
        // The store as each round finds it.
        const auto prepare = [&] {
            std::filesystem::remove_all(storeFolder());
            if (c.storeThere) {
                ComPtr<IWDFNamedPropertyStore> store;
                ASSERT_EQ(open(store, nullptr), S_OK);
                setString(store.get(), L"TorvenLocation", kept.c_str());
            }
        };
        // What a write that fails must leave: the file as the open left it.
        std::string unwritten;
        {
            prepare();
            ComPtr<IWDFNamedPropertyStore> store;
            ASSERT_EQ(open(store, nullptr), S_OK);
            unwritten = contents(theStoreFile());
        }
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.legend) + ", allocation " + std::to_string(nth));
            prepare();
            const standin::Outstanding before = standin::outstanding();
            const size_t descriptorsBefore = openDescriptors();
            // Long enough that every copy of it allocates.
            const std::wstring text = L"the value written in round " + std::to_wstring(nth);
            PROPVARIANT written{};
            written.vt = VT_LPWSTR;
            written.pwszVal = const_cast<LPWSTR>(text.c_str());
            auto disposition = static_cast<WDF_PROPERTY_STORE_DISPOSITION>(-1);
            HRESULT wrote = E_FAIL;
            HRESULT read = E_FAIL;
            HRESULT counted = E_FAIL;
            HRESULT named = E_FAIL;
            torven::PropVariant value;
            DWORD count = 7;
            PWSTR name = nullptr;

            torven::testing::failAllocation(nth);
            ComPtr<IWDFNamedPropertyStore> store;
            const HRESULT opened = open(store, &disposition);
            if (store) {
                wrote = store->SetNamedValue(L"TorvenLocation", &written);
                read = store->GetNamedValue(L"TorvenLocation", value.put());
                counted = store->GetNameCount(&count);
                named = store->GetNameAt(0, &name);
            }
            store = nullptr;
            const bool struck = torven::testing::disarmAllocationFailure();

            const auto expectAnswer = [](HRESULT result, HRESULT expected, const char* call) {
                EXPECT_TRUE(result == expected || result == E_OUTOFMEMORY)
                    << call << " answered 0x" << std::hex << result;
            };
            expectAnswer(opened, S_OK, "RetrieveDevicePropertyStore");
            if (FAILED(opened)) {
                if (!c.storeThere) {
                    EXPECT_TRUE(!std::filesystem::exists(storeFolder()) || storeFiles().empty())
                        << "a store that failed to open was made";
                }
            } else {
                EXPECT_EQ(disposition, c.storeThere ? OpenedExistingStore : CreatedNewStore);
                expectAnswer(wrote, S_OK, "SetNamedValue");
                if (SUCCEEDED(wrote)) {
                    ComPtr<IWDFNamedPropertyStore> reopened;
                    ASSERT_EQ(open(reopened, nullptr), S_OK);
                    EXPECT_EQ(getString(reopened.get(), L"TorvenLocation"), text);
                } else {
                    EXPECT_EQ(contents(theStoreFile()), unwritten)
                        << "a write that failed changed the file";
                }

                // What the store holds, whole, or nothing.
                const bool holdsOne = SUCCEEDED(wrote) || c.storeThere;
                expectAnswer(read, holdsOne ? S_OK : notFound, "GetNamedValue");
                if (read == S_OK) {
                    ASSERT_EQ(value->vt, VT_LPWSTR);
                    EXPECT_EQ(std::wstring(value->pwszVal), SUCCEEDED(wrote) ? text : kept);
                } else {
                    EXPECT_EQ(value->vt, VT_EMPTY);
                }
                expectAnswer(counted, S_OK, "GetNameCount");
                EXPECT_EQ(count, counted == S_OK && holdsOne ? 1u : 0u);
                expectAnswer(named, holdsOne ? S_OK : HRESULT_FROM_WIN32(259),  // no more items
                             "GetNameAt");
                if (named == S_OK) {
                    EXPECT_STREQ(name, L"TorvenLocation");
                } else {
                    EXPECT_EQ(name, nullptr);
                }
            }
            CoTaskMemFree(name);
            value.put();  // given back, so that the counts below can be compared
            EXPECT_EQ(standin::outstanding(), before) << "something was not given back";
            EXPECT_EQ(openDescriptors(), descriptorsBefore) << "a file was left open";
            if (!struck) {
                EXPECT_EQ(opened, S_OK) << "with every allocation made";
                EXPECT_EQ(wrote, S_OK) << "with every allocation made";
                EXPECT_EQ(read, S_OK) << "with every allocation made";
                EXPECT_EQ(named, S_OK) << "with every allocation made";
                break;
            }
            ASSERT_LT(nth, 5000);
        }
    }
}

}  // namespace
