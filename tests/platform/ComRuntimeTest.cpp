#include "ComTestSupport.h"

#include <platform/Com.h>
#include <standin/ClassRegistry.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwctype>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

using comtest::CountedObject;

constexpr CLSID countedClass = {
    0x3F2A1C7E, 0x5B19, 0x4E0D, {0x9A, 0x61, 0x2C, 0x7B, 0x48, 0xD3, 0x05, 0xE1}};
constexpr CLSID spareClass = {
    0x8C04E6B2, 0x1D7F, 0x4A35, {0xB2, 0x9E, 0x60, 0x13, 0xF5, 0xA8, 0x7C, 0x4D}};
// Kept out of the registry, so that creating it works as a probe: the error tells whether the call
// got past the thread check.
constexpr CLSID unregisteredClass = {
    0xD51B9F30, 0x62AE, 0x4C87, {0x83, 0x0F, 0xE4, 0x27, 0x9B, 0x16, 0xCA, 0x58}};
constexpr IID unsupportedInterface = {
    0x0A7E3D95, 0xC4B1, 0x4F62, {0xA5, 0x38, 0x91, 0xDE, 0x0C, 0x74, 0x2B, 0x6F}};

// The creator's reference is held across the query and then dropped, so a refused interface leaves
// no object behind and a granted one leaves just the caller's reference.
HRESULT createCounted(REFIID riid, void** object) {
    CountedObject* created = new CountedObject;
    const HRESULT result = created->QueryInterface(riid, object);
    created->Release();
    return result;
}

HRESULT createUnavailable(REFIID, void**) { return CLASS_E_CLASSNOTAVAILABLE; }

// Registered while the program starts, as the stand-in's own classes are, before the
// registry has been used by anything else.
const bool countedClassRegistered = (standin::registerClass(countedClass, createCounted), true);

// Runs the body on a thread with no COM state of its own and waits for it, so a body may capture
// the caller's locals by reference. An ASSERT inside the body leaves the body only, not the
// calling test.
template <typename Body>
void onNewThread(Body body) {
    std::thread thread(body);
    thread.join();
}

// Reduces a creation to its HRESULT. An object that does come back is released at once, so callers
// have nothing to clean up.
HRESULT createOn(REFCLSID clsid) {
    void* object = nullptr;
    const HRESULT result =
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object);
    if (object != nullptr) {
        static_cast<IUnknown*>(object)->Release();
    }
    return result;
}

// ---- Initialisation ----

enum class Call {
    initMultithreaded,
    initMultithreadedNoDde,
    initApartment,
    initWithReserved,
    initUnknownFlag,
    uninitialize,
    create,  // CoCreateInstance of an unregistered class: tells whether the thread joined
};

struct Step {
    Call call;
    HRESULT expected;
};

// Turns each scripted call into an HRESULT so that a script can compare all steps alike.
// CoUninitialize() returns nothing, so its step reports S_OK and its effect shows in the steps
// that follow.
HRESULT perform(Call call) {
    int reserved = 0;
    switch (call) {
    case Call::initMultithreaded:
        return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    case Call::initMultithreadedNoDde:
        return CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE);
    case Call::initApartment:
        return CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    case Call::initWithReserved:
        return CoInitializeEx(&reserved, COINIT_MULTITHREADED);
    case Call::initUnknownFlag:
        return CoInitializeEx(nullptr, 0x80);
    case Call::uninitialize:
        CoUninitialize();
        return S_OK;
    case Call::create:
        return createOn(unregisteredClass);
    }
    // Each enumerator returns from the switch, so this is reached only by a value outside the
    // enum.
    return E_UNEXPECTED;
}

// The two answers of the probe. Thread state is checked before the class is looked up, so "not
// registered" means that the thread had joined.
constexpr HRESULT joined = REGDB_E_CLASSNOTREG;
constexpr HRESULT notJoined = CO_E_NOTINITIALIZED;

// Plays each script on its own thread and compares each step's result. In the second script the
// count goes 1, 2, 1, and the probe still finds the thread joined; after the second uninitialise
// it is 0 and the probe reports the thread as not initialised.
TEST(CoInitializeEx, CountsPerThreadAndKeepsTheModel) {
    const struct {
        const char* legend;
        std::vector<Step> steps;
    } scripts[] = {
        {"first call succeeds, later ones report the thread already joined",
         {{Call::create, notJoined},
          {Call::initMultithreaded, S_OK},
          {Call::initMultithreaded, S_FALSE},
          {Call::initMultithreadedNoDde, S_FALSE},
          {Call::create, joined}}},
        {"every successful call needs its own uninitialise",
         {{Call::initApartment, S_OK},
          {Call::initApartment, S_FALSE},
          {Call::uninitialize, S_OK},
          {Call::create, joined},
          {Call::uninitialize, S_OK},
          {Call::create, notJoined}}},
        {"a different model is refused and not counted",
         {{Call::initApartment, S_OK},
          {Call::initMultithreaded, RPC_E_CHANGED_MODE},
          {Call::uninitialize, S_OK},
          {Call::create, notJoined},
          {Call::initMultithreaded, S_OK}}},
        {"the model may change once fully uninitialised",
         {{Call::initMultithreaded, S_OK},
          {Call::uninitialize, S_OK},
          {Call::initApartment, S_OK},
          {Call::initMultithreaded, RPC_E_CHANGED_MODE}}},
        {"uninitialise without initialise does not go below zero",
         {{Call::uninitialize, S_OK},
          {Call::uninitialize, S_OK},
          {Call::initMultithreaded, S_OK},
          {Call::uninitialize, S_OK},
          {Call::create, notJoined}}},
        {"reserved must be null, and the refused call sets no model",
         {{Call::initWithReserved, E_INVALIDARG},
          {Call::create, notJoined},
          {Call::initApartment, S_OK}}},
        {"unknown flags are refused",
         {{Call::initUnknownFlag, E_INVALIDARG}, {Call::create, notJoined}}},
        {"a refused call leaves a joined thread's count alone",
         {{Call::initMultithreaded, S_OK},
          {Call::initWithReserved, E_INVALIDARG},
          {Call::initUnknownFlag, E_INVALIDARG},
          {Call::uninitialize, S_OK},
          {Call::create, notJoined}}},
    };
    for (const auto& script : scripts) {
        SCOPED_TRACE(script.legend);
        // A new thread for each script means the count starts at zero with no model chosen,
        // whatever the script before it left behind.
        onNewThread([&script] {
            for (size_t i = 0; i < script.steps.size(); ++i) {
                SCOPED_TRACE("step " + std::to_string(i + 1));
                EXPECT_EQ(perform(script.steps[i].call), script.steps[i].expected);
            }
        });
    }
}

// The calling thread joins as an apartment while the new one starts out unjoined and may pick the
// other model. S_OK there, not RPC_E_CHANGED_MODE, shows that the model is kept per thread.
TEST(CoInitializeEx, BelongsToTheCallingThreadOnly) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    onNewThread([] {
        EXPECT_EQ(createOn(unregisteredClass), notJoined);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    });
    // The other thread's CoUninitialize() must not have lowered this thread's count.
    EXPECT_EQ(createOn(unregisteredClass), joined);
    // Takes the test runner's own thread back to where it was, since later tests may run on it.
    CoUninitialize();
}

// ---- CoCreateInstance ----

class CoCreateInstanceTest : public comtest::LeakChecked {};

// A row with two things wrong shows which check comes first: an uninitialised thread asking for an
// unknown class gets CO_E_NOTINITIALIZED, not REGDB_E_CLASSNOTREG. Failing rows must also leave a
// null output and no extra live object.
TEST_F(CoCreateInstanceTest, ChecksInOrderAndLeavesNoObjectOnFailure) {
    ASSERT_TRUE(countedClassRegistered);
    const struct {
        const char* legend;
        bool initialise;
        bool aggregate;
        DWORD context;
        // References to the constants at the top of the file, which outlive this table.
        const CLSID& clsid;
        const IID& iid;
        HRESULT expected;
    } cases[] = {
        {"in-process class", true, false, CLSCTX_INPROC_SERVER, countedClass, IID_IUnknown,
         S_OK},
        {"in-process among other contexts", true, false,
         CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER, countedClass,
         IID_IUnknown, S_OK},
        {"thread not initialised", false, false, CLSCTX_INPROC_SERVER, countedClass,
         IID_IUnknown, CO_E_NOTINITIALIZED},
        {"not initialised comes before an unknown class", false, false, CLSCTX_INPROC_SERVER,
         unregisteredClass, IID_IUnknown, CO_E_NOTINITIALIZED},
        {"aggregation", true, true, CLSCTX_INPROC_SERVER, countedClass, IID_IUnknown,
         CLASS_E_NOAGGREGATION},
        {"local server only", true, false, CLSCTX_LOCAL_SERVER, countedClass, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"in-process handler is not a server", true, false, CLSCTX_INPROC_HANDLER,
         countedClass, IID_IUnknown, REGDB_E_CLASSNOTREG},
        {"unknown class", true, false, CLSCTX_INPROC_SERVER, unregisteredClass, IID_IUnknown,
         REGDB_E_CLASSNOTREG},
        {"interface the class lacks", true, false, CLSCTX_INPROC_SERVER, countedClass,
         unsupportedInterface, E_NOINTERFACE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        onNewThread([&c] {
            if (c.initialise) {
                ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
            }
            // Made before the live count is read, so that the outer object is not mistaken for one
            // made by the call under test.
            CountedObject* outer = c.aggregate ? new CountedObject : nullptr;
            const long liveBefore = CountedObject::live.load();
            void* object = &object;  // must be overwritten on every path
            EXPECT_EQ(CoCreateInstance(c.clsid, outer, c.context, c.iid, &object), c.expected);
            if (SUCCEEDED(c.expected)) {
                ASSERT_NE(object, nullptr);
                EXPECT_EQ(CountedObject::live.load(), liveBefore + 1);
                // Released before CoUninitialize(), while the thread is still joined.
                static_cast<IUnknown*>(object)->Release();
            } else {
                EXPECT_EQ(object, nullptr);
                EXPECT_EQ(CountedObject::live.load(), liveBefore);
            }
            if (outer != nullptr) {
                outer->Release();
            }
            if (c.initialise) {
                CoUninitialize();
            }
        });
    }
}

TEST_F(CoCreateInstanceTest, NullResultPointer) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoCreateInstance(countedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   nullptr),
                  E_POINTER);
        CoUninitialize();
    });
}

// The steps depend on their order, because each one changes the registration that the step before
// it left for the same class.
TEST_F(CoCreateInstanceTest, RegistrationReplacesAndRemoves) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        const struct {
            const char* legend;
            standin::CreateInstanceFunction create;  // registered first; null to unregister
            HRESULT expected;
        } steps[] = {
            {"registered", createCounted, S_OK},
            {"replaced: the new function answers", createUnavailable,
             CLASS_E_CLASSNOTAVAILABLE},
            {"a null function takes the class out", nullptr, REGDB_E_CLASSNOTREG},
            {"registered again", createCounted, S_OK},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.legend);
            standin::registerClass(spareClass, step.create);
            EXPECT_EQ(createOn(spareClass), step.expected);
        }
        standin::unregisterClass(spareClass);
        EXPECT_EQ(createOn(spareClass), REGDB_E_CLASSNOTREG);
        // This class has been registered since program start, so it shows that removal touches one
        // entry and not the whole registry.
        EXPECT_EQ(createOn(countedClass), S_OK) << "another class was taken out with it";
        CoUninitialize();
    });
}

// Armed for the second creation of one class. The first succeeds; creating another class, an
// unknown class or an aggregate does not move the countdown; the next plain creation is the second
// and fails; the one after it succeeds again.
TEST_F(CoCreateInstanceTest, InjectedFailureHitsOnlyTheArmedCallOfThatClass) {
    onNewThread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        standin::registerClass(spareClass, createCounted);

        standin::failCreateInstance(countedClass, 2);
        EXPECT_EQ(createOn(countedClass), S_OK);
        // Calls that never reach the class, and calls of other classes, do not count.
        EXPECT_EQ(createOn(spareClass), S_OK);
        EXPECT_EQ(createOn(unregisteredClass), REGDB_E_CLASSNOTREG);
        void* object = nullptr;
        CountedObject* outer = new CountedObject;
        EXPECT_EQ(CoCreateInstance(countedClass, outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   &object),
                  CLASS_E_NOAGGREGATION);
        outer->Release();

        // Read after the outer object is gone, so the comparison below covers the failing call
        // alone.
        const long liveBefore = CountedObject::live.load();
        // Points at itself just to be non-null, so the null check below proves that the failing
        // call wrote to it.
        object = &object;
        EXPECT_EQ(CoCreateInstance(countedClass, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   &object),
                  E_OUTOFMEMORY);
        EXPECT_EQ(object, nullptr);
        EXPECT_EQ(CountedObject::live.load(), liveBefore) << "the failed call made an object";
        EXPECT_EQ(createOn(countedClass), S_OK) << "the failure did not disarm";

        // The registry is shared by the process, so the class is taken out again to keep other
        // tests independent of this one.
        standin::unregisterClass(spareClass);
        CoUninitialize();
    });
}

// Arming with 1 would make the very next creation fail, so its success shows that the withdrawal
// took effect.
TEST_F(CoCreateInstanceTest, ArmedFailureCanBeWithdrawn) {
    const struct {
        const char* legend;
        void (*withdraw)();
    } cases[] = {
        {"nth 0 disarms the class", [] { standin::failCreateInstance(countedClass, 0); }},
        {"clearFaults disarms every class", [] { standin::clearFaults(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        onNewThread([&c] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            standin::failCreateInstance(countedClass, 1);
            c.withdraw();
            EXPECT_EQ(createOn(countedClass), S_OK);
            CoUninitialize();
        });
    }
}

// ---- GUIDs and their strings ----

std::wstring lowerCase(std::wstring text) {
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    }
    return text;
}

// The text in a heap block of exactly its length and terminator, so that
// AddressSanitizer reports any read beyond the terminator.
std::vector<OLECHAR> exactly(const std::wstring& text) {
    // Taking the length from size() keeps a NUL inside the text as well as the characters after
    // it; the extra element is the terminator. A 38-character GUID gives 39 elements.
    return std::vector<OLECHAR>(text.c_str(), text.c_str() + text.size() + 1);
}

// One pair serves both directions: the text is the expected output of formatting and the input for
// parsing.
struct KnownForm {
    const char* legend;
    GUID guid;
    const wchar_t* text;
};

// Later tests take entry 0 as a valid GUID with known text. It must not be the null GUID, because
// one of them starts from it to see it overwritten with zeros.
const KnownForm knownForms[] = {
    {"fields in order, most significant digit first",
     {0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}},
     L"{01234567-89AB-CDEF-0123-456789ABCDEF}"},
    {"every nibble different",
     {0xA1B2C3D4, 0xE5F6, 0x0718, {0x29, 0x3A, 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90}},
     L"{A1B2C3D4-E5F6-0718-293A-4B5C6D7E8F90}"},
    {"leading zeros are kept",
     {0x00000001, 0x0002, 0x0003, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05}},
     L"{00000001-0002-0003-0004-000000000005}"},
    {"all bits set",
     {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
     L"{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
    {"null GUID", {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}}, L"{00000000-0000-0000-0000-000000000000}"},
};

class GuidStrings : public comtest::LeakChecked {};

// Formats each GUID through both functions, then parses the text in upper and lower case, since
// formatting writes capitals but parsing has to accept either.
TEST_F(GuidStrings, FormatAndParseKnownForms) {
    for (const KnownForm& c : knownForms) {
        SCOPED_TRACE(c.legend);
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromCLSID(c.guid, &text), S_OK);
        EXPECT_STREQ(text, c.text);
        // StringFromCLSID() returns task memory that the caller owns.
        CoTaskMemFree(text);

        OLECHAR buffer[40];
        std::fill(std::begin(buffer), std::end(buffer), L'#');
        // The result includes the terminator: 32 digits, 4 hyphens and 2 braces make 38, plus 1 is
        // 39. That fills indexes 0 to 38 and leaves index 39 of the buffer as a guard.
        EXPECT_EQ(StringFromGUID2(c.guid, buffer, 40), 39);
        EXPECT_STREQ(buffer, c.text);
        EXPECT_EQ(buffer[39], L'#') << "wrote past the terminator";

        for (const std::wstring& form : {std::wstring(c.text), lowerCase(c.text)}) {
            SCOPED_TRACE(form);
            GUID parsed{};
            const std::vector<OLECHAR> input = exactly(form);
            EXPECT_EQ(CLSIDFromString(input.data(), &parsed), S_OK);
            EXPECT_EQ(parsed, c.guid);
        }
    }
}

// Parsing has to undo formatting for arbitrary values. A mistake made the same way in both
// directions would cancel out here; the fixed texts of the known forms are what catch it.
TEST_F(GuidStrings, RandomGuidsRoundTrip) {
    for (int i = 0; i < 64; ++i) {
        GUID original{};
        ASSERT_EQ(CoCreateGuid(&original), S_OK);
        LPOLESTR text = nullptr;
        ASSERT_EQ(StringFromCLSID(original, &text), S_OK);
        GUID parsed{};
        EXPECT_EQ(CLSIDFromString(text, &parsed), S_OK) << text;
        EXPECT_EQ(parsed, original) << text;
        CoTaskMemFree(text);
    }
}

TEST_F(GuidStrings, StringFromGUID2NeedsRoomForTheTerminator) {
    const GUID guid = knownForms[0].guid;
    const struct {
        const char* legend;
        int capacity;
        int expected;
    } cases[] = {
        {"no room", 0, 0},
        {"negative capacity", -1, 0},
        {"room for the characters but not the terminator", 38, 0},
        {"exact fit", 39, 39},
        {"more than enough", 64, 39},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        // At least one element even for capacities 0 and -1, so that there is a real buffer in
        // which a stray write would show.
        std::vector<OLECHAR> buffer(static_cast<size_t>(c.capacity > 0 ? c.capacity : 1), L'#');
        EXPECT_EQ(StringFromGUID2(guid, buffer.data(), c.capacity), c.expected);
        if (c.expected == 0) {
            // Compares the whole buffer with its original fill, so a partial write before the
            // refusal is noticed too.
            EXPECT_EQ(std::wstring(buffer.begin(), buffer.end()),
                      std::wstring(buffer.size(), L'#'))
                << "a refused call wrote to the buffer";
        } else {
            EXPECT_STREQ(buffer.data(), knownForms[0].text);
        }
    }
    // The capacity is sufficient here, so the null buffer alone has to cause the refusal.
    EXPECT_EQ(StringFromGUID2(guid, nullptr, 39), 0);
}

TEST_F(GuidStrings, CLSIDFromStringRejectsEveryOtherForm) {
    const std::wstring valid = L"{01234567-89AB-CDEF-0123-456789ABCDEF}";
    // Changes one character in a copy of the valid text. Index 0 is the opening brace, 9, 14, 19
    // and 24 are the hyphens and 37 is the closing brace, so with(12, ...) replaces the A in 89AB
    // and with(36, ...) the last digit.
    auto with = [&valid](size_t position, wchar_t replacement) {
        std::wstring text = valid;
        text[position] = replacement;
        return text;
    };
    // Many rows keep the valid length of 38, so a length check alone would not reject them. The
    // value 0x10030 has 0x0030, the digit 0, in its low 16 bits, so a parser that narrowed
    // characters would accept it; the row needs a wchar_t wider than 16 bits.
    const struct {
        const char* legend;
        std::wstring text;
    } cases[] = {
        {"empty", L""},
        {"braces only", L"{}"},
        {"one character short", L"{01234567-89AB-CDEF-0123-456789ABCDE}"},
        {"one character long", L"{01234567-89AB-CDEF-0123-456789ABCDEF0}"},
        {"anything after the closing brace", valid + L" "},
        {"terminator inside", with(20, L'\0')},
        {"no braces", L"01234567-89AB-CDEF-0123-456789ABCDEF"},
        {"opening brace replaced", with(0, L'0')},
        {"closing brace replaced", with(37, L'0')},
        {"parentheses instead of braces", L"(01234567-89AB-CDEF-0123-456789ABCDEF)"},
        {"first hyphen one place early", L"{0123456-789AB-CDEF-0123-456789ABCDEF}"},
        {"first hyphen one place late", L"{012345678-9AB-CDEF-0123-456789ABCDEF}"},
        {"last group split like the others", L"{01234567-89AB-CDEF-01234-56789ABCDEF}"},
        {"no hyphens, same length", L"{0123456789ABCDEF0123456789ABCDEF0123}"},
        {"hyphen where a digit belongs", with(30, L'-')},
        {"letter beyond F", with(5, L'G')},
        {"space inside a field", with(36, L' ')},
        {"sign at the start of a field", with(1, L'+')},
        {"0x prefix inside a field", L"{0x234567-89AB-CDEF-0123-456789ABCDEF}"},
        {"full-width digit", with(12, L'\uFF10')},
        {"digit beyond the 16-bit range", with(12, static_cast<wchar_t>(0x10030))},
        {"ProgID", L"Torven.Location.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const std::vector<OLECHAR> input = exactly(c.text);
        GUID parsed{};
        EXPECT_EQ(CLSIDFromString(input.data(), &parsed), CO_E_CLASSSTRING);
    }
}

TEST_F(GuidStrings, NullArguments) {
    const GUID guid = knownForms[0].guid;
    // Starts as a non-null GUID, so that finding GUID_NULL afterwards proves the call wrote it.
    GUID parsed = guid;
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_TRUE(parsed == GUID_NULL) << "a null string stands for GUID_NULL";
    EXPECT_EQ(CLSIDFromString(knownForms[0].text, nullptr), E_INVALIDARG);
    EXPECT_EQ(StringFromCLSID(guid, nullptr), E_INVALIDARG);
}

// The next task allocation is the one that fails, which is the string's own. The pointer starts
// out non-null, so the test can see that the failing call cleared it.
TEST_F(GuidStrings, StringFromCLSIDWithoutMemory) {
    standin::failTaskMemAlloc(1);
    LPOLESTR text = reinterpret_cast<LPOLESTR>(&text);
    EXPECT_EQ(StringFromCLSID(knownForms[0].guid, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
}

TEST(CoCreateGuid, NullPointer) { EXPECT_EQ(CoCreateGuid(nullptr), E_POINTER); }

// Collects the OR and the AND of each field over all the GUIDs. A bit stuck at 0 stays clear in
// the OR, and a bit stuck at 1 stays set in the AND. For a random bit, the chance of 256 equal
// draws is 2 in 2^256, so a failure here is not bad luck.
TEST(CoCreateGuid, RandomVersionFourGuids) {
    constexpr int count = 256;
    std::vector<GUID> guids(count);
    ULONG anyData1 = 0;
    // The AND accumulators start with all bits set and the OR ones with none, so neither start
    // value hides a bit.
    ULONG allData1 = ~ULONG{0};
    unsigned anyData2 = 0;
    unsigned allData2 = 0xFFFF;
    unsigned anyData3 = 0;
    unsigned allData3 = 0xFFFF;
    unsigned anyData4[8] = {};
    unsigned allData4[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (GUID& guid : guids) {
        ASSERT_EQ(CoCreateGuid(&guid), S_OK);
        // The version is the top 4 of the 16 bits in Data3, so shifting by 12 leaves it alone.
        EXPECT_EQ(guid.Data3 >> 12, 4u) << "version";
        // The variant is the top two bits of this byte, binary 10, so the byte lies between 0x80
        // and 0xBF.
        EXPECT_EQ(guid.Data4[0] >> 6, 2u) << "variant";
        anyData1 |= guid.Data1;
        allData1 &= guid.Data1;
        anyData2 |= guid.Data2;
        allData2 &= guid.Data2;
        anyData3 |= guid.Data3;
        allData3 &= guid.Data3;
        for (int i = 0; i < 8; ++i) {
            anyData4[i] |= guid.Data4[i];
            allData4[i] &= guid.Data4[i];
        }
    }
    // Over 256 GUIDs, every bit not fixed by the version and variant takes both values.
    EXPECT_EQ(anyData1, ~ULONG{0});
    EXPECT_EQ(allData1, 0u);
    EXPECT_EQ(anyData2, 0xFFFFu);
    EXPECT_EQ(allData2, 0u);
    // The masks leave out the fixed bits: the low 12 of Data3 are random, and so are the low 6 of
    // the first Data4 byte.
    EXPECT_EQ(anyData3 & 0x0FFFu, 0x0FFFu);
    EXPECT_EQ(allData3 & 0x0FFFu, 0u);
    EXPECT_EQ(anyData4[0] & 0x3Fu, 0x3Fu);
    EXPECT_EQ(allData4[0] & 0x3Fu, 0u);
    for (int i = 1; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(anyData4[i], 0xFFu);
        EXPECT_EQ(allData4[i], 0u);
    }
    for (int i = 0; i < count; ++i) {
        for (int j = i + 1; j < count; ++j) {
            // Compares each pair once, 256 * 255 / 2 = 32640 in all. ASSERT stops at the first
            // duplicate instead of reporting a flood of them.
            ASSERT_NE(guids[static_cast<size_t>(i)], guids[static_cast<size_t>(j)]);
        }
    }
}

// ---- Task memory and BSTRs ----

class TaskMemory : public comtest::LeakChecked {};

// A request for 0 bytes still yields a block with an address of its own, which is counted and has
// to be freed. Freeing null must leave the count alone; otherwise it would end at -1.
TEST_F(TaskMemory, ZeroSizeBlocksAreRealAndDistinct) {
    void* first = CoTaskMemAlloc(0);
    void* second = CoTaskMemAlloc(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(added().taskMemoryBlocks, 2);
    CoTaskMemFree(first);
    CoTaskMemFree(second);
    CoTaskMemFree(nullptr);
    EXPECT_EQ(added().taskMemoryBlocks, 0);
}

// Covers the three roles of CoTaskMemRealloc: allocating when given null, resizing, and freeing
// when the new size is 0. A null block with size 0 counts as allocating, not as freeing.
TEST_F(TaskMemory, Realloc) {
    const struct {
        const char* legend;
        bool startWithBlock;
        size_t oldSize;
        size_t newSize;
        bool expectBlock;
    } cases[] = {
        {"null block allocates", false, 0, 16, true},
        {"null block with size 0 allocates a zero-size block", false, 0, 0, true},
        {"growing keeps the contents", true, 8, 4096, true},
        {"shrinking keeps the prefix", true, 64, 4, true},
        {"size 0 frees", true, 8, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        unsigned char* block = nullptr;
        if (c.startWithBlock) {
            block = static_cast<unsigned char*>(CoTaskMemAlloc(c.oldSize));
            ASSERT_NE(block, nullptr);
            for (size_t i = 0; i < c.oldSize; ++i) {
                // The multiplier makes all bytes differ within the 64 used at most, and none of
                // them is zero, so moved, repeated or cleared contents would be noticed.
                block[i] = static_cast<unsigned char>(i * 7 + 1);
            }
        }
        auto* result = static_cast<unsigned char*>(CoTaskMemRealloc(block, c.newSize));
        EXPECT_EQ(result != nullptr, c.expectBlock);
        // Resizing replaces one block by another, so the count is 1 whether the block grew, shrank
        // or moved, and 0 once size 0 has freed it.
        EXPECT_EQ(added().taskMemoryBlocks, c.expectBlock ? 1 : 0);
        // Only the part common to both sizes is defined: 8 bytes when going from 8 to 4096, 4 when
        // going from 64 to 4, and none when there was no block.
        const size_t kept = std::min(c.oldSize, c.newSize);
        for (size_t i = 0; result != nullptr && i < kept; ++i) {
            ASSERT_EQ(result[i], static_cast<unsigned char>(i * 7 + 1)) << "byte " << i;
        }
        // Every byte of the new size is usable.
        if (result != nullptr && c.newSize != 0) {
            // Written after the contents are compared, because in the shrinking case this is byte
            // 3 of the 4 that were kept.
            result[c.newSize - 1] = 0;
        }
        CoTaskMemFree(result);
    }
}

// When a resize fails, the old block stays valid, keeps its contents and still belongs to the
// caller, who has to free it.
TEST_F(TaskMemory, FailedReallocKeepsTheBlock) {
    auto* block = static_cast<char*>(CoTaskMemAlloc(6));
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "kept!", 6);
    standin::failTaskMemAlloc(1);
    EXPECT_EQ(CoTaskMemRealloc(block, 1024), nullptr);
    EXPECT_STREQ(block, "kept!");
    EXPECT_EQ(added().taskMemoryBlocks, 1);
    CoTaskMemFree(block);
}

// With the failure armed for the second allocation, the resize to 0 must not use up a turn. The
// first block is allocation 1, the resize of null is allocation 2 and fails, and the one after
// that succeeds because the switch has disarmed.
TEST_F(TaskMemory, FreeingDoesNotCountAsAnAllocation) {
    standin::failTaskMemAlloc(2);
    void* first = CoTaskMemAlloc(4);  // the first allocation
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CoTaskMemRealloc(first, 0), nullptr);  // frees; not an allocation
    EXPECT_EQ(CoTaskMemRealloc(nullptr, 4), nullptr) << "the second allocation must fail";
    void* third = CoTaskMemAlloc(4);
    EXPECT_NE(third, nullptr);
    CoTaskMemFree(third);
}

class Bstrs : public comtest::LeakChecked {};

// A BSTR points at its first character, and its length in bytes is stored in the four bytes before
// that. Copying them out avoids reading the character data through a pointer of another type.
DWORD bytePrefixOf(BSTR text) {
    DWORD bytes = 0;
    std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - sizeof(DWORD),
                sizeof bytes);
    return bytes;
}

TEST_F(Bstrs, LengthPrefixedAndTerminated) {
    const struct {
        const char* legend;
        BSTR (*allocate)();
        // Its size gives the expected length in every row, even where the characters themselves
        // are not compared.
        std::wstring content;  // the bytes of an uninitialised string are not compared
        bool compareContent;
    } cases[] = {
        {"from a terminated string", [] { return SysAllocString(L"abc"); }, L"abc", true},
        {"empty string", [] { return SysAllocString(L""); }, L"", true},
        {"counted, with embedded NULs", [] { return SysAllocStringLen(L"a\0b\0", 4); },
         std::wstring(L"a\0b\0", 4), true},
        {"counted prefix of a longer string", [] { return SysAllocStringLen(L"abcdef", 3); },
         L"abc", true},
        {"counted, no source", [] { return SysAllocStringLen(nullptr, 5); },
         std::wstring(5, L'?'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        BSTR text = c.allocate();
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(SysStringLen(text), c.content.size());
        // The prefix counts bytes while SysStringLen() counts characters: for "abc" that is 3 *
        // sizeof(OLECHAR) against 3.
        EXPECT_EQ(bytePrefixOf(text), c.content.size() * sizeof(OLECHAR));
        if (c.compareContent) {
            // Built with an explicit length, since a comparison that stopped at a NUL would miss
            // the rest of "a\0b\0".
            EXPECT_EQ(std::wstring(text, SysStringLen(text)), c.content);
        }
        // The terminator comes after the counted characters and is not part of the length.
        EXPECT_EQ(text[c.content.size()], L'\0');
        // One BSTR and nothing else: the string must not also be counted as a block of task
        // memory.
        EXPECT_EQ(added(), (standin::Outstanding{0, 1, 0}));
        SysFreeString(text);
        EXPECT_EQ(added().bstrs, 0);
    }
}

// UINT_MAX characters take more bytes than the 32-bit length prefix can express, so the request
// has to be refused instead of wrapping round to a small size.
TEST_F(Bstrs, NullAndImpossibleRequests) {
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysAllocStringLen(nullptr, UINT_MAX), nullptr);
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
    EXPECT_EQ(added().bstrs, 0);
}

// ---- The nth allocation ----

class NthAllocation : public comtest::LeakChecked {};

// Describes one way to allocate together with the switch that makes it fail, so the same test can
// drive task memory and BSTRs. Blocks travel as void* and release() turns them back into what the
// matching free function takes.
struct Allocator {
    const char* name;
    void (*arm)(unsigned);
    void* (*allocate)();
    void (*release)(void*);
};

const Allocator taskMemory = {
    "task memory", standin::failTaskMemAlloc, [] { return CoTaskMemAlloc(8); },
    [](void* block) { CoTaskMemFree(block); }};
// Shares its switch with plain task memory, because resizing a null block is an allocation and has
// to use the same countdown.
const Allocator taskMemoryByRealloc = {
    "task memory by CoTaskMemRealloc", standin::failTaskMemAlloc,
    [] { return CoTaskMemRealloc(nullptr, 8); }, [](void* block) { CoTaskMemFree(block); }};
const Allocator bstr = {
    "BSTR", standin::failBstrAlloc,
    [] { return static_cast<void*>(SysAllocString(L"text")); },
    [](void* text) { SysFreeString(static_cast<BSTR>(text)); }};
const Allocator bstrCounted = {
    "counted BSTR", standin::failBstrAlloc,
    [] { return static_cast<void*>(SysAllocStringLen(L"text", 2)); },
    [](void* text) { SysFreeString(static_cast<BSTR>(text)); }};

// Makes five calls for each pattern and expects null from the failing one alone. For arms {1, 4}
// the second value replaces the first, so call 1 succeeds and call 4 fails.
TEST_F(NthAllocation, FailsExactlyTheArmedCall) {
    const struct {
        const char* legend;
        std::vector<unsigned> arms;  // armed in this order before the calls
        int failing;                 // 1-based; 0 when none may fail
    } patterns[] = {
        {"the very next call", {1}, 1},
        {"the third call", {3}, 3},
        {"0 disarms", {2, 0}, 0},
        {"arming again replaces the earlier count", {1, 4}, 4},
        {"beyond the calls made", {9}, 0},
    };
    for (const Allocator* allocator : {&taskMemory, &taskMemoryByRealloc, &bstr, &bstrCounted}) {
        SCOPED_TRACE(allocator->name);
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(pattern.legend);
            for (unsigned nth : pattern.arms) {
                allocator->arm(nth);
            }
            std::vector<void*> blocks;
            for (int call = 1; call <= 5; ++call) {
                void* block = allocator->allocate();
                EXPECT_EQ(block == nullptr, call == pattern.failing) << "call " << call;
                blocks.push_back(block);
            }
            // Five calls leave five blocks, or four when one of them failed.
            const long made = pattern.failing == 0 ? 5 : 4;
            // Adding both counts lets one check serve every allocator, since each of them raises
            // just one of the two.
            EXPECT_EQ(added().taskMemoryBlocks + added().bstrs, made)
                << "a failed allocation was counted";
            for (void* block : blocks) {
                if (block != nullptr) {
                    allocator->release(block);
                }
            }
            // Arming for call 9 leaves the countdown unfinished after five calls; without this it
            // would still be pending for later allocations.
            standin::clearFaults();
        }
    }
}

TEST_F(NthAllocation, FaultsAreSeparate) {
    const struct {
        const char* legend;
        const Allocator& armed;
        const Allocator& other;
    } cases[] = {
        {"armed task memory leaves BSTRs alone", taskMemory, bstr},
        {"armed BSTRs leave task memory alone", bstr, taskMemory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        c.armed.arm(1);
        // Allocated while the first kind is armed for its very next call. With a shared countdown
        // this call would fail, or the armed one below would succeed.
        void* other = c.other.allocate();
        EXPECT_NE(other, nullptr);
        c.other.release(other);
        EXPECT_EQ(c.armed.allocate(), nullptr) << "the other allocator used up the failure";
        standin::clearFaults();
    }
}

// SysAllocString(nullptr) returns null because there is nothing to copy, so it must leave the
// armed failure for the real allocation that follows.
TEST_F(NthAllocation, NullSourceStringIsNotAnAllocation) {
    standin::failBstrAlloc(1);
    EXPECT_EQ(SysAllocString(nullptr), nullptr);
    EXPECT_EQ(SysAllocString(L"x"), nullptr) << "the armed failure was used up";
}

// ---- Other switches and counts ----

class Faults : public comtest::LeakChecked {};

TEST_F(Faults, SetValueFailsOnTheArmedCallOnly) {
    standin::failSetValue(3);
    // The elements of a braced list are evaluated from left to right, so the array index matches
    // the order of the calls and the third is calls[2].
    const bool calls[] = {standin::setValueShouldFail(), standin::setValueShouldFail(),
                          standin::setValueShouldFail(), standin::setValueShouldFail()};
    EXPECT_FALSE(calls[0]);
    EXPECT_FALSE(calls[1]);
    EXPECT_TRUE(calls[2]);
    EXPECT_FALSE(calls[3]) << "stayed armed after failing";
    // Armed for the next call and then cleared, so a true answer could only come from a switch
    // that clearFaults() missed.
    standin::failSetValue(1);
    standin::clearFaults();
    EXPECT_FALSE(standin::setValueShouldFail()) << "clearFaults left it armed";
}

// Reports births and deaths with no real object behind them, which tests the counter by itself:
// two up, then two down, ending where it started.
TEST_F(Faults, ObjectCountsBalance) {
    standin::objectCreated();
    standin::objectCreated();
    EXPECT_EQ(added().objects, 2);
    standin::objectDestroyed();
    standin::objectDestroyed();
    EXPECT_EQ(added().objects, 0);
}

}  // namespace
