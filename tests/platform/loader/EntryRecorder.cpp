#include "EntryRecorder.h"

#include <mutex>

namespace {

std::mutex lock;
std::vector<loadertest::EntryCall> calls;
BOOL answer = TRUE;

}  // namespace

namespace loadertest {

void recordEntry(const EntryCall& call) {
    std::lock_guard<std::mutex> hold(lock);
    calls.push_back(call);
}

std::vector<EntryCall> takeEntryCalls() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<EntryCall> taken;
    taken.swap(calls);
    return taken;
}

void answerAttachWith(BOOL newAnswer) {
    std::lock_guard<std::mutex> hold(lock);
    answer = newAnswer;
}

BOOL attachAnswer() {
    std::lock_guard<std::mutex> hold(lock);
    return answer;
}

}  // namespace loadertest

// This library is a dependency of both modules; the loader must never take this for
// a module's own entry routine.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    loadertest::recordEntry(
        {loadertest::Caller::recorder, instance, reason, reserved == nullptr, FALSE, false});
    return TRUE;
}
