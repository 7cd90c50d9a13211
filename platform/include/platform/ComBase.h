// The small base every COM object of ours stands on: interface identifiers by
// type, a pointer that holds one reference, and a reference-counted object whose
// QueryInterface answers from a fixed interface map.
#pragma once

#include <platform/Com.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace torven {

// The identifier of an interface type; TORVEN_INTERFACE_ID supplies it.
template <typename Interface>
struct InterfaceId;

template <typename Interface>
inline const IID& iidOf() noexcept {
    return InterfaceId<Interface>::value();
}

// Holds one reference to an interface and gives it back on destruction. No
// hand-paired AddRef and Release anywhere else.
template <typename T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}

    //! Adds a reference of its own to the pointer.
    explicit ComPtr(T* pointer) noexcept : held(pointer) { addRef(); }

    ComPtr(const ComPtr& other) noexcept : held(other.held) { addRef(); }
    ComPtr(ComPtr&& other) noexcept : held(std::exchange(other.held, nullptr)) {}

    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    ComPtr(const ComPtr<U>& other) noexcept : held(other.get()) {
        addRef();
    }

    ~ComPtr() { reset(); }

    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr(other).swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    T* get() const noexcept { return held; }
    T* operator->() const noexcept { return held; }
    explicit operator bool() const noexcept { return held != nullptr; }

    //! Releases what is held and returns the slot for a call that fills it with a
    //! reference of its own (an output argument).
    T** put() noexcept {
        reset();
        return &held;
    }
    void** putVoid() noexcept { return reinterpret_cast<void**>(put()); }

    //! Takes over a reference the caller owns, without adding one.
    void attach(T* pointer) noexcept {
        reset();
        held = pointer;
    }

    //! Gives the reference to the caller, who must release it.
    [[nodiscard]] T* detach() noexcept { return std::exchange(held, nullptr); }

    void reset() noexcept {
        if (T* pointer = std::exchange(held, nullptr)) {
            pointer->Release();
        }
    }

    void swap(ComPtr& other) noexcept { std::swap(held, other.held); }

    //! Hands out a new reference through an output argument.
    HRESULT copyTo(T** out) const noexcept {
        if (out == nullptr) {
            return E_POINTER;
        }
        *out = held;
        addRef();
        return S_OK;
    }

    //! Asks the object for another of its interfaces.
    template <typename U>
    HRESULT queryTo(ComPtr<U>& out) const noexcept {
        if (held == nullptr) {
            out.reset();
            return E_POINTER;
        }
        return held->QueryInterface(iidOf<U>(), out.putVoid());
    }

private:
    void addRef() const noexcept {
        if (held != nullptr) {
            held->AddRef();
        }
    }

    T* held = nullptr;
};

template <typename T, typename U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
    return a.get() == b.get();
}
template <typename T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.get() == nullptr;
}
template <typename T>
bool operator!=(const ComPtr<T>& a, std::nullptr_t) noexcept {
    return a.get() != nullptr;
}

// A reference-counted object implementing the listed interfaces. QueryInterface
// answers IUnknown with the first interface's pointer and then each interface in
// the order listed, and nothing else. The object deletes itself when its last
// reference goes.
template <typename Derived, typename First, typename... Rest>
class ComObject : public First, public Rest... {
public:
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        *object = nullptr;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *object = static_cast<IUnknown*>(static_cast<First*>(this));
        } else if (!findInterface<First, Rest...>(riid, object)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    STDMETHODIMP_(ULONG) AddRef() override {
        return references.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    STDMETHODIMP_(ULONG) Release() override {
        const ULONG remaining = references.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (remaining == 0) {
            delete static_cast<Derived*>(this);
        }
        return remaining;
    }

protected:
    ComObject() noexcept = default;
    virtual ~ComObject() = default;

    //! The object's own IUnknown, for handing the object to the platform.
    IUnknown* identity() noexcept { return static_cast<IUnknown*>(static_cast<First*>(this)); }

private:
    template <typename Interface, typename... More>
    bool findInterface(REFIID riid, void** object) noexcept {
        if (IsEqualIID(riid, iidOf<Interface>())) {
            *object = static_cast<Interface*>(this);
            return true;
        }
        if constexpr (sizeof...(More) > 0) {
            return findInterface<More...>(riid, object);
        } else {
            return false;
        }
    }

    std::atomic<ULONG> references{0};
};

// Makes a new object with the reference count at zero; the caller takes the
// first reference (with a ComPtr). Null when memory runs out, also when the
// object's own construction runs out of it.
template <typename T, typename... Arguments>
T* newComObject(Arguments&&... arguments) noexcept {
    try {
        return new (std::nothrow) T(std::forward<Arguments>(arguments)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace torven

// Declares the identifier of an interface type; use at global scope.
#define TORVEN_INTERFACE_ID(Interface, iid)                   \
    template <>                                               \
    struct torven::InterfaceId<Interface> {                   \
        static const IID& value() noexcept { return iid; }    \
    }

TORVEN_INTERFACE_ID(IUnknown, IID_IUnknown);
TORVEN_INTERFACE_ID(IClassFactory, IID_IClassFactory);
