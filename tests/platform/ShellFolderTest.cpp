// SHGetFolderPathW and the path the driver builds from it to the position library.
#include "AllocationFaults.h"
#include "loader/EntryRecorder.h"

#include <platform/Loader.h>
#include <platform/Shell.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// SHGetFolderPathW takes its answer from this environment variable, which is shared by the whole
// process, so every test that changes it goes through the fixture below.
constexpr char folderVariable[] = "TORVEN_SYSTEM_FOLDER";

// realpath allocates its result when given no buffer, so the copy is made before free. On failure
// the expectation is recorded and an empty string returned, because a std::string must not be
// built from null.
std::string realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    EXPECT_NE(resolved, nullptr) << path;
    const std::string result = resolved != nullptr ? resolved : "";
    free(resolved);
    return result;
}

std::wstring fromUtf8(const std::string& text) {
    // The first call only measures and the second writes. The length is passed explicitly, so no
    // terminator is counted and the string holds just the characters.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0);
    std::wstring converted(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &converted[0],
                        length);
    return converted;
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += piece;
    }
    return text;
}

// Restores the variable as the test found it.
class ShellFolder : public testing::Test {
protected:
    void SetUp() override {
        const char* value = getenv(folderVariable);
        // Kept apart from the text because an unset variable and an empty one give different
        // answers: the default folder against an empty path.
        hadValue_ = value != nullptr;
        saved_ = hadValue_ ? value : "";
    }
    void TearDown() override {
        if (hadValue_) {
            setenv(folderVariable, saved_.c_str(), 1);
        } else {
            unsetenv(folderVariable);
        }
    }

    // Null removes the variable, which selects the default folder; an empty string leaves it set
    // but empty.
    static void setFolder(const char* value) {
        if (value == nullptr) {
            unsetenv(folderVariable);
        } else {
            setenv(folderVariable, value, 1);
        }
    }

private:
    bool hadValue_ = false;
    std::string saved_;
};

// Runs a table of variable values, folder numbers and flags through one call each. The limit
// counts wide characters including the terminator: with MAX_PATH at 260, 259 characters fit and
// 260 give E_FAIL. Every refused case must also leave an empty path.
TEST_F(ShellFolder, AnswersTheSystemFolderOnly) {
    const std::string fits = repeated("a", MAX_PATH - 1);
    const std::string tooLong = repeated("a", MAX_PATH);
    // Twice as many bytes as characters, so a limit wrongly applied to the UTF-8 length would
    // refuse this one.
    const std::string wideFits = repeated("\xC3\xA4", MAX_PATH - 1);  // ä: two bytes, one character
    // The default is expected with symbolic links resolved, so the build directory is resolved
    // here too before the comparison.
    const std::wstring byDefault = fromUtf8(realPath(TORVEN_PLATFORM_DIR) + "/system");
    const struct {
        const char* legend;
        const char* variable;  // null: unset
        int csidl;
        DWORD flags;
        HRESULT result;
        std::wstring path;
    } cases[] = {
        {"the variable names the folder", "/opt/torven/system", CSIDL_SYSTEM, SHGFP_TYPE_CURRENT,
         S_OK, L"/opt/torven/system"},
        {"taken as it is, spaces and separator too", " /opt/x/ ", CSIDL_SYSTEM, 0, S_OK,
         L" /opt/x/ "},
        {"an empty variable is an empty folder", "", CSIDL_SYSTEM, 0, S_OK, L""},
        {"UTF-8 becomes wide characters", "/srv/ger\xC3\xA4t", CSIDL_SYSTEM, 0, S_OK,
         L"/srv/ger\u00E4t"},
        {"MAX_PATH - 1 characters fit", fits.c_str(), CSIDL_SYSTEM, 0, S_OK, fromUtf8(fits)},
        {"MAX_PATH - 1 two-byte characters fit", wideFits.c_str(), CSIDL_SYSTEM, 0, S_OK,
         fromUtf8(wideFits)},
        {"MAX_PATH characters do not", tooLong.c_str(), CSIDL_SYSTEM, 0, E_FAIL, L""},
        {"bytes that are not UTF-8", "/srv/\xFF", CSIDL_SYSTEM, 0, E_FAIL, L""},
        {"unset: beside the platform library", nullptr, CSIDL_SYSTEM, 0, S_OK, byDefault},
        {"the default type answers the same", "/x", CSIDL_SYSTEM, SHGFP_TYPE_DEFAULT, S_OK,
         L"/x"},
        {"creation flag ignored", "/x", CSIDL_SYSTEM | CSIDL_FLAG_CREATE, 0, S_OK, L"/x"},
        {"another folder (CSIDL_WINDOWS)", "/x", 0x0024, 0, E_INVALIDARG, L""},
        {"an unknown flag", "/x", CSIDL_SYSTEM, 2, E_INVALIDARG, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        setFolder(c.variable);
        WCHAR path[MAX_PATH];
        // Filled with a visible character so that a missing terminator is noticed instead of being
        // hidden by a chance zero in the uninitialised array.
        wmemset(path, L'#', MAX_PATH);
        EXPECT_EQ(SHGetFolderPathW(nullptr, c.csidl, nullptr, c.flags, path), c.result);
        // Must come before the std::wstring is built, which would read past the array if there
        // were no terminator.
        ASSERT_NE(wmemchr(path, L'\0', MAX_PATH), nullptr) << "no terminator within MAX_PATH";
        EXPECT_EQ(std::wstring(path), c.path);
    }
}

TEST_F(ShellFolder, RefusesANullPath) {
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, 0, nullptr), E_INVALIDARG);
}

// Each allocation in turn fails: the folder comes whole or not at all, with
// E_OUTOFMEMORY and an empty path, and what the lookup took is given back (the leak
// checker that ends the program sees anything kept).
TEST_F(ShellFolder, EveryAllocationFailingInTurnAnswersOutOfMemory) {
    // Longer than the inline buffer of the usual std::string implementations, so holding a copy
    // takes a heap allocation that can be made to fail.
    const std::string configured = "/opt/torven/a folder long enough to be allocated";
    const struct {
        const char* legend;
        const char* variable;  // null: unset
        std::wstring path;
    } cases[] = {
        {"the variable names the folder", configured.c_str(), fromUtf8(configured)},
        {"unset: beside the platform library", nullptr,
         fromUtf8(realPath(TORVEN_PLATFORM_DIR) + "/system")},
    };
    for (const auto& c : cases) {
        setFolder(c.variable);
        // Each round fails one later allocation until a round ends with none struck. If the lookup
        // made two allocations, rounds 1 and 2 would be struck and round 3 would have to succeed.
        for (long nth = 1;; ++nth) {
            SCOPED_TRACE(std::string(c.legend) + ", allocation " + std::to_string(nth));
            WCHAR path[MAX_PATH];
            wmemset(path, L'#', MAX_PATH);
            // Armed only after the trace text is built and disarmed right after the call, since
            // the strings and assertions around it allocate memory themselves.
            torven::testing::failAllocation(nth);
            const HRESULT result =
                SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, path);
            const bool struck = torven::testing::disarmAllocationFailure();
            ASSERT_NE(wmemchr(path, L'\0', MAX_PATH), nullptr) << "no terminator within MAX_PATH";
            // Success is accepted even in a struck round, provided the path is complete; any other
            // result must be E_OUTOFMEMORY with nothing in the path.
            if (result == S_OK) {
                EXPECT_EQ(std::wstring(path), c.path);
            } else {
                EXPECT_EQ(result, E_OUTOFMEMORY);
                EXPECT_EQ(std::wstring(path), L"");
            }
            if (!struck) {
                EXPECT_EQ(result, S_OK) << "with every allocation made";
                break;
            }
            // Ends the test if failures are still being struck at round 100, where the loop would
            // otherwise have no bound.
            ASSERT_LT(nth, 100);
        }
    }
}

// A system folder in a temporary directory with the test module standing in for the
// position library; removed at the end of the scope.
class SystemFolderTree {
public:
    SystemFolderTree() {
        // mkdtemp replaces the six X characters in place, which is why root_ is a writable array
        // and not a pointer to a literal.
        if (mkdtemp(root_) == nullptr) {
            ADD_FAILURE() << "no temporary directory";
            return;
        }
        // Made from the outside in, because mkdir creates one level only and the link needs its
        // directory to exist.
        EXPECT_EQ(mkdir(drivers().c_str(), 0700), 0);
        EXPECT_EQ(mkdir(umdf().c_str(), 0700), 0);
        EXPECT_EQ(symlink(TORVEN_TEST_MODULE, library().c_str()), 0);
    }
    ~SystemFolderTree() {
        // Taken down in the reverse order, since rmdir removes only empty directories. unlink
        // removes the symbolic link and leaves the test module it points to.
        unlink(library().c_str());
        rmdir(umdf().c_str());
        rmdir(drivers().c_str());
        rmdir(root_);
    }
    // A copy would hold the same root_, and the first destructor to run would delete the tree
    // under the other object.
    SystemFolderTree(const SystemFolderTree&) = delete;
    SystemFolderTree& operator=(const SystemFolderTree&) = delete;

    const char* root() const { return root_; }

private:
    std::string drivers() const { return std::string(root_) + "/drivers"; }
    std::string umdf() const { return drivers() + "/UMDF"; }
    std::string library() const { return umdf() + "/LocationHelper.dll"; }

    char root_[32] = "/tmp/torven-system-XXXXXX";
};

// The driver's way to the position library, from the folder to a loaded module.
TEST_F(ShellFolder, LeadsToTheLibraryUnderDriversUmdf) {
    // Declared first so that it is destroyed last, after the module has been released.
    const SystemFolderTree tree;
    setFolder(tree.root());
    WCHAR folder[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_SYSTEM, nullptr, SHGFP_TYPE_CURRENT, folder), S_OK);
    // The folder comes back with forward slashes and the rest is added with backslashes, so
    // LoadLibraryW has to cope with both in one path. The tail must match what
    // SystemFolderTree::library() creates.
    const std::wstring path = std::wstring(folder) + L"\\drivers\\UMDF\\LocationHelper.dll";

    const HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
    // Looked up while the module is loaded but afterwards only compared with null; calling it
    // after FreeLibrary would jump into code that may be unmapped.
    const auto answer =
        torven::procAddressAs<int (*)()>(GetProcAddress(module, "LoaderTestAnswer"));
    EXPECT_TRUE(FreeLibrary(module));
    loadertest::takeEntryCalls();
    EXPECT_NE(answer, nullptr);
}

}  // namespace
