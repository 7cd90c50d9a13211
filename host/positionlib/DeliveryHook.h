// The hooks the host sets: before each delivery (LocationHelperSetHandOverHook), after
// it (LocationHelperSetDeliveryHook) and at the end of the source
// (LocationHelperSetEndHook). Set from any thread, called on
// the delivery thread.
#pragma once

#include "LocationHelper.h"

#include <atomic>
#include <mutex>

namespace torven::positionlib {

class HookSlot {
public:
    void set(LocationHelperDeliveryHook hook, void* context);
    // The lock is not held while the hook runs: the hook may set the slot itself.
    // An empty slot costs a load, not the lock: it is looked at for every delivery.
    void call();

private:
    std::atomic<bool> armed_{false};
    std::mutex lock_;
    LocationHelperDeliveryHook hook_ = nullptr;
    void* context_ = nullptr;
};

// The hook run when the source has ended for good (see LocationHelperSetEndHook).
class EndHookSlot {
public:
    void set(LocationHelperEndHook hook, void* context);
    void call(bool failed);

private:
    std::mutex lock_;
    LocationHelperEndHook hook_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace torven::positionlib
