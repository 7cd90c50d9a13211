// The hook run after each delivery (see LocationHelperSetDeliveryHook). Set from any
// thread, called on the delivery thread.
#pragma once

#include "LocationHelper.h"

#include <mutex>

namespace torven::positionlib {

class HookSlot {
public:
    void set(LocationHelperDeliveryHook hook, void* context);
    // The lock is not held while the hook runs: the hook may set the slot itself.
    void call();

private:
    std::mutex lock_;
    LocationHelperDeliveryHook hook_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace torven::positionlib
