// Task memory and BSTRs.
//
// Both come straight from the C heap, each without a header of its own beyond the
// BSTR's length, so that AddressSanitizer reports a block given back to the wrong
// one of CoTaskMemFree and SysFreeString, freed twice or never freed at all.
#include <platform/Com.h>
#include <standin/Faults.h>

#include "FaultCounter.h"

#include <cstdlib>
#include <cstring>

namespace standin::internal {

std::atomic<long> liveTaskMemoryBlocks{0};
std::atomic<long> liveBstrs{0};

}  // namespace standin::internal

namespace {

using standin::internal::liveBstrs;
using standin::internal::liveTaskMemoryBlocks;

// A BSTR points just past a 32-bit count of the bytes it holds, terminator excluded.
constexpr size_t bstrPrefix = sizeof(DWORD);
constexpr UINT maxBstrLength =
    static_cast<UINT>((0xFFFFFFFFu - bstrPrefix - sizeof(OLECHAR)) / sizeof(OLECHAR));

unsigned char* bstrBlock(BSTR text) {
    return static_cast<unsigned char*>(static_cast<void*>(text)) - bstrPrefix;
}

}  // namespace

STDAPI_(LPVOID) CoTaskMemAlloc(SIZE_T cb) {
    if (standin::internal::strikes(standin::Fault::taskMemAlloc)) {
        return nullptr;
    }
    void* block = std::malloc(cb);
    if (block == nullptr && cb == 0) {
        block = std::malloc(1);  // a zero-size block is still a unique, valid pointer
    }
    if (block != nullptr) {
        liveTaskMemoryBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return block;
}

STDAPI_(LPVOID) CoTaskMemRealloc(LPVOID pv, SIZE_T cb) {
    if (pv == nullptr) {
        return CoTaskMemAlloc(cb);
    }
    if (cb == 0) {
        CoTaskMemFree(pv);
        return nullptr;
    }
    // On failure the original block stays allocated and unchanged, as documented.
    if (standin::internal::strikes(standin::Fault::taskMemAlloc)) {
        return nullptr;
    }
    return std::realloc(pv, cb);
}

STDAPI_(void) CoTaskMemFree(LPVOID pv) {
    if (pv == nullptr) {
        return;
    }
    liveTaskMemoryBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(pv);
}

STDAPI_(BSTR) SysAllocStringLen(const OLECHAR* strIn, UINT ui) {
    if (ui > maxBstrLength || standin::internal::strikes(standin::Fault::bstrAlloc)) {
        return nullptr;
    }
    const size_t bytes = size_t{ui} * sizeof(OLECHAR);
    auto* block = static_cast<unsigned char*>(std::malloc(bstrPrefix + bytes + sizeof(OLECHAR)));
    if (block == nullptr) {
        return nullptr;
    }
    const DWORD byteLength = static_cast<DWORD>(bytes);
    std::memcpy(block, &byteLength, sizeof byteLength);
    BSTR text = static_cast<BSTR>(static_cast<void*>(block + bstrPrefix));
    // Windows leaves the characters of SysAllocStringLen(NULL, n) uninitialised;
    // zeros keep old heap contents from surfacing through them.
    if (strIn != nullptr) {
        std::memcpy(text, strIn, bytes);
    } else {
        std::memset(text, 0, bytes);
    }
    text[ui] = L'\0';
    liveBstrs.fetch_add(1, std::memory_order_relaxed);
    return text;
}

STDAPI_(BSTR) SysAllocString(const OLECHAR* psz) {
    if (psz == nullptr) {
        return nullptr;
    }
    const size_t length = wcslen(psz);
    if (length > maxBstrLength) {
        return nullptr;
    }
    return SysAllocStringLen(psz, static_cast<UINT>(length));
}

STDAPI_(void) SysFreeString(BSTR bstrString) {
    if (bstrString == nullptr) {
        return;
    }
    liveBstrs.fetch_sub(1, std::memory_order_relaxed);
    std::free(bstrBlock(bstrString));
}

STDAPI_(UINT) SysStringLen(BSTR pbstr) {
    if (pbstr == nullptr) {
        return 0;
    }
    DWORD byteLength = 0;
    std::memcpy(&byteLength, bstrBlock(pbstr), sizeof byteLength);
    return static_cast<UINT>(byteLength / sizeof(OLECHAR));
}
