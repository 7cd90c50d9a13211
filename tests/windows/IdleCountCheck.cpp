// Run under Wine by tools/wine: the host's idle count over a module whose worker
// takes an auto-reset event, set twice in a row many times. Once the count says the
// module is idle its worker is in its wait and nothing sets the event until the next
// round, so a set the worker takes after that is one the count lost: the host would
// have declared idle with work still to come. Prints one line per failed check and
// exits 1 when there was one.
#include "system/windows/ImportHooks.h"

#include <cstdio>

namespace {

constexpr int rounds = 1000;
constexpr DWORD idleLimitMs = 5000;

using StartFn = HANDLE (*)();
using ActFn = void (*)();
using CountFn = LONG (*)();

template <typename Function>
Function exported(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

int main() {
    const HMODULE module = LoadLibraryW(L"idle-count-module.dll");
    if (module == nullptr) {
        std::printf("FAIL idle-count-module.dll does not load (error %lu)\n", GetLastError());
        return 1;
    }
    const auto start = exported<StartFn>(module, "startWorker");
    const auto setTwice = exported<ActFn>(module, "setTwice");
    const auto stop = exported<ActFn>(module, "stopWorker");
    const auto taken = exported<CountFn>(module, "takenCount");
    if (start == nullptr || setTwice == nullptr || stop == nullptr || taken == nullptr) {
        std::printf("FAIL idle-count-module.dll lacks an export\n");
        return 1;
    }
    if (!sim::windows::countKernelObjects(module)) {
        std::printf("FAIL the module's kernel objects cannot be counted\n");
        return 1;
    }
    if (start() == nullptr) {
        std::printf("FAIL the module's worker did not start\n");
        return 1;
    }
    int lost = 0;
    bool stuck = !sim::windows::waitUntilIdle(idleLimitMs);
    for (int round = 0; round < rounds && !stuck; ++round) {
        setTwice();
        stuck = !sim::windows::waitUntilIdle(idleLimitMs);
        if (stuck) {
            break;
        }
        const LONG atIdle = taken();
        // Long enough for a worker whose event is still set to wake and take it.
        Sleep(1);
        if (taken() != atIdle) {
            ++lost;
            stuck = !sim::windows::waitUntilIdle(idleLimitMs);
        }
    }
    stop();
    const long left = sim::windows::openHandles();
    int failures = 0;
    if (stuck) {
        std::printf("FAIL the module was never idle again within %lu ms\n", idleLimitMs);
        ++failures;
    }
    if (lost != 0) {
        std::printf("FAIL declared idle with a set still to be taken in %d of %d rounds\n",
                    lost, rounds);
        ++failures;
    }
    if (left != 0) {
        std::printf("FAIL %ld of the module's kernel objects counted as open at the end\n", left);
        ++failures;
    }
    FreeLibrary(module);
    if (failures != 0) {
        return 1;
    }
    std::printf("idle count: all checks passed (%d rounds)\n", rounds);
    return 0;
}
