// A PROPVARIANT that clears itself: whatever a call fills it with is given back when
// it goes out of scope, on every path.
#pragma once

#include <platform/Com.h>

namespace torven {

class PropVariant {
public:
    PropVariant() noexcept { PropVariantInit(&value); }
    ~PropVariant() { PropVariantClear(&value); }
    PropVariant(const PropVariant&) = delete;
    PropVariant& operator=(const PropVariant&) = delete;

    //! Clears what is held and returns the slot for a call that fills it.
    PROPVARIANT* put() noexcept {
        PropVariantClear(&value);
        return &value;
    }

    const PROPVARIANT* get() const noexcept { return &value; }
    const PROPVARIANT& operator*() const noexcept { return value; }
    const PROPVARIANT* operator->() const noexcept { return &value; }

private:
    PROPVARIANT value;
};

}  // namespace torven
