// LoadLibraryW, FreeLibrary, GetProcAddress and DllMain, with two modules built for
// the purpose (see loader/).
#include "loader/EntryRecorder.h"

#include <platform/Loader.h>
#include <standin/Faults.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using loadertest::Caller;
using loadertest::EntryCall;

// Both paths come from macros the build defines, and stay narrow here because dlopen takes them as
// they are; wide() converts them for LoadLibraryW.
const std::string testModule = TORVEN_TEST_MODULE;
const std::string plainModule = TORVEN_PLAIN_TEST_MODULE;

// Widens char by char without decoding, so the text must be ASCII to name the same file
// afterwards.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Turns each slash into a backslash, so "/a/b.so" becomes "\a\b.so", and leaves the other
// characters alone.
std::wstring withBackslashes(const std::string& path) {
    std::wstring converted = wide(path);
    for (wchar_t& c : converted) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    return converted;
}

// Whether the system still has the file mapped, whatever the loader's own count says.
bool isMapped(const std::string& path) {
    // RTLD_NOLOAD never loads anything: it yields a handle only if the file is already resident.
    // That handle counts as a reference, so it is closed again below; kept, it would hold the
    // module in memory and make later checks see it as mapped.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    dlclose(handle);
    return true;
}

// Each test gives back every module it loaded, and leaves no failure armed.
class Loader : public testing::Test {
protected:
    // The recorder and the attach answer outlive a test, so both are reset here. Taking the calls
    // empties the record, and each test then counts from zero.
    void SetUp() override {
        standin::clearFaults();
        loadertest::answerAttachWith(TRUE);
        loadertest::takeEntryCalls();
    }
    // Restores the attach answer even when a test stopped early, so a refusal cannot reach the
    // next one. The loop sees only the calls a test has not already taken.
    void TearDown() override {
        standin::clearFaults();
        loadertest::answerAttachWith(TRUE);
        EXPECT_FALSE(isMapped(testModule)) << "the test module is still loaded";
        EXPECT_FALSE(isMapped(plainModule)) << "the plain module is still loaded";
        for (const EntryCall& call : loadertest::takeEntryCalls()) {
            EXPECT_NE(call.caller, Caller::recorder) << "a dependency's DllMain was called";
        }
    }
};

// Checks one DllMain call made by the test module. The two last flags are results DllMain itself
// got from calling back into the loader, so they show that it accepts such calls during attach and
// detach.
void expectCall(const EntryCall& call, HMODULE module, DWORD reason) {
    EXPECT_EQ(call.caller, Caller::testModule);
    EXPECT_EQ(call.instance, module);
    EXPECT_EQ(call.reason, reason);
    EXPECT_TRUE(call.reservedWasNull);
    EXPECT_TRUE(call.threadCallsDisabled) << "DisableThreadLibraryCalls from DllMain";
    EXPECT_TRUE(call.ownExportFound) << "GetProcAddress from DllMain";
}

// Two loads need two frees. DllMain runs on the count's steps from 0 to 1 and from 1 to 0, and is
// silent on those between; the record is emptied after each step so that each check sees that step
// alone.
TEST_F(Loader, AttachesOnTheFirstLoadAndDetachesOnTheLastFree) {
    const HMODULE first = LoadLibraryW(wide(testModule).c_str());
    ASSERT_NE(first, nullptr);
    std::vector<EntryCall> calls = loadertest::takeEntryCalls();
    ASSERT_EQ(calls.size(), 1u);
    expectCall(calls[0], first, DLL_PROCESS_ATTACH);

    EXPECT_EQ(LoadLibraryW(wide(testModule).c_str()), first);
    EXPECT_TRUE(loadertest::takeEntryCalls().empty()) << "attached again";

    ASSERT_TRUE(FreeLibrary(first));
    EXPECT_TRUE(loadertest::takeEntryCalls().empty()) << "detached with a reference left";
    EXPECT_TRUE(isMapped(testModule));

    ASSERT_TRUE(FreeLibrary(first));
    calls = loadertest::takeEntryCalls();
    ASSERT_EQ(calls.size(), 1u);
    expectCall(calls[0], first, DLL_PROCESS_DETACH);
}

// DllMain answering FALSE makes the load fail, but it is still called a second time with
// DLL_PROCESS_DETACH before the module is unmapped. Nothing is freed here after the refusal,
// because the caller got no handle.
TEST_F(Loader, ARefusedAttachFailsTheLoadAfterADetach) {
    loadertest::answerAttachWith(FALSE);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(wide(testModule).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DLL_INIT_FAILED);
    const std::vector<EntryCall> calls = loadertest::takeEntryCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_EQ(calls[1].reason, DLL_PROCESS_DETACH);
    EXPECT_TRUE(calls[1].reservedWasNull);
    EXPECT_FALSE(isMapped(testModule));

    // A refused load must leave no count behind. If it did, this load would pass for a second one
    // and record no attach.
    loadertest::answerAttachWith(TRUE);
    const HMODULE module = LoadLibraryW(wide(testModule).c_str());
    ASSERT_NE(module, nullptr);
    const std::vector<EntryCall> again = loadertest::takeEntryCalls();
    ASSERT_EQ(again.size(), 1u) << "the next load is a first load again";
    EXPECT_EQ(again[0].reason, DLL_PROCESS_ATTACH);
    EXPECT_TRUE(FreeLibrary(module));
}

// Both spellings must lead to one module with one count: the handles are equal and a single attach
// is recorded, yet each load still needs its own free.
TEST_F(Loader, ABackslashInAPathIsASlash) {
    const HMODULE bySlashes = LoadLibraryW(wide(testModule).c_str());
    const HMODULE byBackslashes = LoadLibraryW(withBackslashes(testModule).c_str());
    ASSERT_NE(bySlashes, nullptr);
    EXPECT_EQ(byBackslashes, bySlashes);
    EXPECT_EQ(loadertest::takeEntryCalls().size(), 1u);
    EXPECT_TRUE(FreeLibrary(byBackslashes));
    EXPECT_TRUE(FreeLibrary(bySlashes));
}

// Without an entry point the load must neither fail nor wait for an answer, and the exports work
// as usual.
TEST_F(Loader, AModuleWithoutDllMainLoadsAndFreesQuietly) {
    const HMODULE module = LoadLibraryW(wide(plainModule).c_str());
    ASSERT_NE(module, nullptr);
    const auto answer =
        torven::procAddressAs<int (*)()>(GetProcAddress(module, "PlainModuleAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 7);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(Loader, LoadFailsForWhatIsNoModule) {
    const std::wstring missing = wide(testModule + ".missing");
    // This source file's path stands for a file that is no shared object.
    const std::wstring notAModule = wide(__FILE__);
    // A lone high surrogate has no valid encoding as a character, so the conversion to a file name
    // must fail rather than produce some other path.
    const wchar_t unencodable[] = {L'/', static_cast<wchar_t>(0xD800), L'\0'};
    const struct {
        const char* legend;
        const wchar_t* path;
        DWORD error;
    } cases[] = {
        {"no path", nullptr, ERROR_INVALID_PARAMETER},
        {"an empty path, which dlopen would take for the program", L"", ERROR_MOD_NOT_FOUND},
        {"a missing file", missing.c_str(), ERROR_MOD_NOT_FOUND},
        {"a file that is not a module", notAModule.c_str(), ERROR_MOD_NOT_FOUND},
        {"a path no file name can spell", unencodable, ERROR_MOD_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // Cleared before each call, so an error left by the previous case cannot pass for this
        // one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(LoadLibraryW(c.path), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(Loader, GetProcAddressFindsOnlyTheModulesOwnExports) {
    const HMODULE module = LoadLibraryW(wide(testModule).c_str());
    ASSERT_NE(module, nullptr);

    const auto function =
        torven::procAddressAs<int (*)()>(GetProcAddress(module, "LoaderTestAnswer"));
    ASSERT_NE(function, nullptr);
    EXPECT_EQ(function(), 42);
    // An exported variable is found the same way as a function; the result is then its address, to
    // be read as an int and not called.
    const FARPROC data = GetProcAddress(module, "LoaderTestData");
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(*reinterpret_cast<const int*>(data), 1234);

    // The dependency's export is given by its mangled C++ name, since the lookup is by symbol. The
    // last row passes the number 1 where a pointer is expected, the Win32 way to ask by ordinal,
    // so it must be recognised before anything reads it as text.
    const struct {
        const char* legend;
        LPCSTR name;
    } missing[] = {
        {"a name it does not export", "LoaderTestMissing"},
        {"an export of a library it depends on", "_ZN10loadertest11recordEntryERKNS_9EntryCallE"},
        {"an empty name", ""},
        {"an ordinal, not a name", reinterpret_cast<LPCSTR>(UINT_PTR{1})},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.legend);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(module, c.name), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    }
    // Index 1 is the dependency row of the table, so keep the two in step. Finding the name in the
    // whole process shows that it exists, and that the null above came from limiting the search to
    // the module.
    ASSERT_NE(dlsym(RTLD_DEFAULT, missing[1].name), nullptr)
        << "the dependency's export is spelt differently; the case above proves nothing";
    EXPECT_TRUE(FreeLibrary(module));
}

// A handle must be looked up among the loaded modules before it is used. The freed one was valid a
// moment ago, and the address of a local can be read but is no module, so neither a null check nor
// a trial read would be enough.
TEST_F(Loader, ModulesNotLoadedAreRefusedWithoutBeingFollowed) {
    const HMODULE freed = LoadLibraryW(wide(testModule).c_str());
    ASSERT_NE(freed, nullptr);
    ASSERT_TRUE(FreeLibrary(freed));
    int local = 0;
    const struct {
        const char* legend;
        HMODULE module;
    } cases[] = {
        {"null", nullptr},
        {"an address that is no module", reinterpret_cast<HMODULE>(&local)},
        {"a module already freed", freed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(GetProcAddress(c.module, "LoaderTestAnswer"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "GetProcAddress";
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(FreeLibrary(c.module));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "FreeLibrary";
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(DisableThreadLibraryCalls(c.module));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "DisableThreadLibraryCalls";
    }
    loadertest::takeEntryCalls();
}

TEST_F(Loader, LoadFailsOnTheArmedCallOnly) {
    // The count starts at the arming: the first load passes, the second fails and the third passes
    // again. The failing call asks for the plain module, which is not loaded yet, so isMapped can
    // show that nothing was left behind.
    standin::failLoadLibrary(2);
    const HMODULE first = LoadLibraryW(wide(testModule).c_str());
    ASSERT_NE(first, nullptr);
    loadertest::takeEntryCalls();
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(LoadLibraryW(wide(plainModule).c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(isMapped(plainModule));
    const HMODULE third = LoadLibraryW(wide(plainModule).c_str());
    EXPECT_NE(third, nullptr);

    // Clearing must also disarm a failure that has not struck yet; otherwise the next load would
    // fail.
    standin::failLoadLibrary(1);
    standin::clearFaults();
    const HMODULE afterClearing = LoadLibraryW(wide(plainModule).c_str());
    EXPECT_NE(afterClearing, nullptr);
    EXPECT_TRUE(FreeLibrary(afterClearing));
    EXPECT_TRUE(FreeLibrary(third));
    EXPECT_TRUE(FreeLibrary(first));
    loadertest::takeEntryCalls();
}

TEST_F(Loader, GetProcAddressFailsOnTheArmedCallOnly) {
    const HMODULE module = LoadLibraryW(wide(plainModule).c_str());
    ASSERT_NE(module, nullptr);
    // Armed after the load, so that only the lookups below are under test: the first works, the
    // second fails, the third works.
    standin::failGetProcAddress(2);
    EXPECT_NE(GetProcAddress(module, "PlainModuleAnswer"), nullptr);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(GetProcAddress(module, "PlainModuleAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_NE(GetProcAddress(module, "PlainModuleAnswer"), nullptr);

    standin::failGetProcAddress(1);
    standin::clearFaults();
    EXPECT_NE(GetProcAddress(module, "PlainModuleAnswer"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

}  // namespace
