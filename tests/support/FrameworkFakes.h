// The framework's file, memory and request objects, just enough for a sensor class
// extension's ProcessIoControl without a framework host; the tests and the request
// fuzz target drive the class extension through these same fakes. Every other method
// of their interfaces answers as the stand-in's unexpected calls do. Needs no test
// framework: what a second completion does is the user's to say.
#pragma once

#include <platform/ComBase.h>
#include <platform/Umdf.h>
#include <standin/FrameworkUnexpected.h>

#include <atomic>
#include <cstddef>
#include <utility>

namespace frameworkfakes {

class FakeFile final
    : public torven::ComObject<FakeFile, standin::framework::UnexpectedFile> {
public:
    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) GetDevice(IWDFDevice** ppWdfDevice) override { *ppWdfDevice = nullptr; }

    static torven::ComPtr<IWDFFile> make() {
        return torven::ComPtr<IWDFFile>(
            static_cast<IWDFFile*>(torven::newComObject<FakeFile>()));
    }
};

// Stands for the framework device the class extension is initialised with.
class FakeDevice final : public torven::ComObject<FakeDevice, IUnknown> {
public:
    static torven::ComPtr<IUnknown> make() {
        return torven::ComPtr<IUnknown>(
            static_cast<IUnknown*>(torven::newComObject<FakeDevice>()));
    }
};

// A buffer of exactly the size given, so that AddressSanitizer reports any read or
// write past it.
class FakeMemory final
    : public torven::ComObject<FakeMemory, standin::framework::UnexpectedMemory> {
public:
    FakeMemory(void* buffer, std::size_t bytes) : data(buffer), size(bytes) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* BufferSize) override {
        if (BufferSize != nullptr) {
            *BufferSize = size;
        }
        return data;
    }

    static torven::ComPtr<IWDFMemory> over(void* data, std::size_t size) {
        return torven::ComPtr<IWDFMemory>(
            static_cast<IWDFMemory*>(torven::newComObject<FakeMemory>(data, size)));
    }

private:
    void* data;
    std::size_t size;
};

// Keeps the first completion's status and information and counts every completion;
// a second one also calls Repeat::completedAgain() (a test fails there, a fuzz
// target counts it).
template <typename Repeat>
class FakeRequestOf final
    : public torven::ComObject<FakeRequestOf<Repeat>, standin::framework::UnexpectedRequest> {
public:
    FakeRequestOf(ULONG controlCode, torven::ComPtr<IWDFMemory> inMemory, std::size_t inBytes,
                  torven::ComPtr<IWDFMemory> outMemory, std::size_t outBytes,
                  torven::ComPtr<IWDFFile> client)
        : code(controlCode),
          input(std::move(inMemory)),
          output(std::move(outMemory)),
          inSize(inBytes),
          outSize(outBytes),
          file(std::move(client)) {}

    STDMETHODIMP DeleteWdfObject() override { return S_OK; }
    STDMETHODIMP_(void) CompleteWithInformation(HRESULT CompletionStatus,
                                                SIZE_T Information) override {
        if (completions.fetch_add(1) != 0) {
            Repeat::completedAgain();
            return;
        }
        status = CompletionStatus;
        information = Information;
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
    const torven::ComPtr<IWDFMemory> input;
    const torven::ComPtr<IWDFMemory> output;
    const std::size_t inSize;
    const std::size_t outSize;
    const torven::ComPtr<IWDFFile> file;
    std::atomic<int> completions{0};
};

}  // namespace frameworkfakes
