// Shared by the loader tests and the modules they load: a record of every DllMain
// call, kept outside the modules so that it outlives their unloading.
#pragma once

#include <platform/Loader.h>

#include <vector>

namespace loadertest {

enum class Caller { testModule, recorder };

struct EntryCall {
    Caller caller;
    HINSTANCE instance;
    DWORD reason;
    bool reservedWasNull;
    // What DllMain got when it called back into the loader for its own module.
    BOOL threadCallsDisabled;
    bool ownExportFound;
};

void recordEntry(const EntryCall& call);

// The calls since the last take, oldest first.
std::vector<EntryCall> takeEntryCalls();

// What the test module's DllMain answers to DLL_PROCESS_ATTACH; TRUE until told.
void answerAttachWith(BOOL answer);
BOOL attachAnswer();

}  // namespace loadertest
