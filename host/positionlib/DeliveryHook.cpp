#include "DeliveryHook.h"

namespace torven::positionlib {

void HookSlot::set(LocationHelperDeliveryHook hook, void* context) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = hook;
    context_ = context;
    armed_.store(hook != nullptr, std::memory_order_release);
}

void HookSlot::call() {
    if (!armed_.load(std::memory_order_acquire)) {
        return;
    }
    LocationHelperDeliveryHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> hold(lock_);
        hook = hook_;
        context = context_;
    }
    if (hook) {
        hook(context);
    }
}

void EndHookSlot::set(LocationHelperEndHook hook, void* context) {
    std::lock_guard<std::mutex> hold(lock_);
    hook_ = hook;
    context_ = context;
}

void EndHookSlot::call(bool failed) {
    LocationHelperEndHook hook;
    void* context;
    {
        std::lock_guard<std::mutex> hold(lock_);
        hook = hook_;
        context = context_;
    }
    if (hook) {
        hook(context, failed ? 1 : 0);
    }
}

}  // namespace torven::positionlib
