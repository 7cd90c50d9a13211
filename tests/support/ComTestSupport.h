// Helpers shared by the COM runtime and variant tests.
#pragma once

#include <platform/Com.h>
#include <platform/ComBase.h>
#include <standin/Faults.h>

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>

namespace standin {

// Compared field by field in assertions, and printed when they differ.
inline bool operator==(const Outstanding& a, const Outstanding& b) {
    return a.objects == b.objects && a.bstrs == b.bstrs &&
           a.taskMemoryBlocks == b.taskMemoryBlocks && a.handles == b.handles;
}

inline std::ostream& operator<<(std::ostream& out, const Outstanding& counts) {
    return out << "{objects " << counts.objects << ", BSTRs " << counts.bstrs
               << ", task memory " << counts.taskMemoryBlocks << ", handles " << counts.handles
               << "}";
}

}  // namespace standin

namespace comtest {

// A plain reference-counted object, so that the tests depend on nothing but the
// runtime under test.
class CountedObject final : public IUnknown {
public:
    static inline std::atomic<long> live{0};

    CountedObject() { live.fetch_add(1); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppvObject) override {
        if (ppvObject == nullptr) {
            return E_POINTER;
        }
        if (!IsEqualIID(riid, IID_IUnknown)) {
            *ppvObject = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *ppvObject = static_cast<IUnknown*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++references_; }
    STDMETHODIMP_(ULONG) Release() override {
        const ULONG left = --references_;
        if (left == 0) {
            delete this;
        }
        return left;
    }

    ULONG references() const { return references_; }

private:
    ~CountedObject() { live.fetch_sub(1); }

    std::atomic<ULONG> references_{1};
};

// Every test of this fixture must give back all it allocated, and leaves no
// failure armed for the next.
class LeakChecked : public testing::Test {
protected:
    void SetUp() override {
        standin::clearFaults();
        baseline_ = standin::outstanding();
        objectsBaseline_ = CountedObject::live.load();
    }
    void TearDown() override {
        standin::clearFaults();
        EXPECT_EQ(standin::outstanding(), baseline_) << "something was not given back";
        EXPECT_EQ(CountedObject::live.load(), objectsBaseline_) << "an object leaked";
    }

    // What has been allocated since the test began.
    standin::Outstanding added() const {
        const standin::Outstanding now = standin::outstanding();
        return {now.objects - baseline_.objects, now.bstrs - baseline_.bstrs,
                now.taskMemoryBlocks - baseline_.taskMemoryBlocks, now.handles - baseline_.handles};
    }

private:
    standin::Outstanding baseline_{};
    long objectsBaseline_ = 0;
};

// A leak-checked test on a thread that has joined the multithreaded apartment, as
// every creation needs.
class InApartment : public LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        joined_ = true;
    }
    void TearDown() override {
        if (joined_) {
            CoUninitialize();
        }
        LeakChecked::TearDown();
    }

    template <typename Interface>
    static torven::ComPtr<Interface> create(REFCLSID clsid) {
        torven::ComPtr<Interface> made;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   torven::iidOf<Interface>(), made.putVoid()),
                  S_OK);
        return made;
    }

private:
    bool joined_ = false;
};

}  // namespace comtest
