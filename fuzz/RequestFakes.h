// The framework's file, memory and request objects, just enough for a sensor class
// extension's ProcessIoControl, for the request fuzz target; every other method of
// the whole interfaces answers as the stand-in's unexpected calls do. A request counts its
// completions; memory objects cover buffers of exactly their size, so that
// AddressSanitizer reports any access past them. Every other method of their
// interfaces answers as a framework that does not support it.
#pragma once

#include "Harness.h"

#include <platform/ComBase.h>
#include <platform/Umdf.h>
#include <standin/FrameworkUnexpected.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace torven::fuzz {

class FakeFile final : public ComObject<FakeFile, standin::framework::UnexpectedFile> {
public:
    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override { *ppWdfDevice = nullptr; }

    static ComPtr<IWDFFile> make() {
        return ComPtr<IWDFFile>(static_cast<IWDFFile*>(newComObject<FakeFile>()));
    }
};

// Stands for the framework device the class extension is initialised with.
class FakeDevice final : public ComObject<FakeDevice, IUnknown> {
public:
    static ComPtr<IUnknown> make() {
        return ComPtr<IUnknown>(static_cast<IUnknown*>(newComObject<FakeDevice>()));
    }
};

class FakeMemory final : public ComObject<FakeMemory, standin::framework::UnexpectedMemory> {
public:
    FakeMemory(void* buffer, std::size_t bytes) : data(buffer), size(bytes) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* BufferSize) override {
        if (BufferSize != nullptr) {
            *BufferSize = size;
        }
        return data;
    }

    static ComPtr<IWDFMemory> over(void* data, std::size_t size) {
        return ComPtr<IWDFMemory>(static_cast<IWDFMemory*>(newComObject<FakeMemory>(data, size)));
    }

private:
    void* data;
    std::size_t size;
};

class FakeRequest final : public ComObject<FakeRequest, standin::framework::UnexpectedRequest> {
public:
    FakeRequest(ULONG controlCode, ComPtr<IWDFMemory> inMemory, std::size_t inBytes,
                ComPtr<IWDFMemory> outMemory, std::size_t outBytes, ComPtr<IWDFFile> client)
        : code(controlCode),
          input(std::move(inMemory)),
          output(std::move(outMemory)),
          inSize(inBytes),
          outSize(outBytes),
          file(std::move(client)) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT CompletionStatus,
                                                SIZE_T Information) override {
        if (completions.fetch_add(1) == 0) {
            status = CompletionStatus;
            information = Information;
        }
    }
    STDMETHODIMP_(void) Complete(HRESULT CompletionStatus) override {
        CompleteWithInformation(CompletionStatus, 0);
    }
    STDMETHODIMP_(void) GetDeviceIoControlParameters(ULONG* pControlCode, SIZE_T* pInBufferSize,
                                                     SIZE_T* pOutBufferSize) override {
        *pControlCode = code;
        *pInBufferSize = inSize;
        *pOutBufferSize = outSize;
    }
    // The framework's getters hand out a reference each.
    STDMETHODIMP_(void) GetInputMemory(IWDFMemory** ppWdfMemory) override {
        input.copyTo(ppWdfMemory);
    }
    STDMETHODIMP_(void) GetOutputMemory(IWDFMemory** ppWdfMemory) override {
        output.copyTo(ppWdfMemory);
    }
    STDMETHODIMP_(void) GetFileObject(IWDFFile** ppFileObject) override {
        file.copyTo(ppFileObject);
    }

    int completed() const { return completions.load(); }

    HRESULT status = E_FAIL;
    SIZE_T information = 0;

private:
    const ULONG code;
    const ComPtr<IWDFMemory> input;
    const ComPtr<IWDFMemory> output;
    const std::size_t inSize;
    const std::size_t outSize;
    const ComPtr<IWDFFile> file;
    std::atomic<int> completions{0};
};

}  // namespace torven::fuzz
