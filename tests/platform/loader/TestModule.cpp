// A module whose DllMain records each call and answers an attach as the test asked.
// From inside DllMain it calls back into the loader for its own module, as the
// driver's entry routine does.
#include "EntryRecorder.h"

#include <platform/Loader.h>

extern "C" {

int LoaderTestData = 1234;

int LoaderTestAnswer() { return 42; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    const BOOL disabled = DisableThreadLibraryCalls(instance);
    const bool found = GetProcAddress(instance, "LoaderTestAnswer") != nullptr;
    loadertest::recordEntry({loadertest::Caller::testModule, instance, reason,
                             reserved == nullptr, disabled, found});
    return reason == DLL_PROCESS_ATTACH ? loadertest::attachAnswer() : TRUE;
}

}  // extern "C"
