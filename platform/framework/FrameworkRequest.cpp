// Device I/O control requests and the memory objects over their buffers.
//
// A request is completed exactly once. A second completion is a driver fault that
// would, on the real framework, corrupt whatever the request had become; here it is
// reported on standard error and the process aborts, so that no test can pass over it.
// A request whose last reference goes without a completion can never be completed
// any more: it is reported on standard error and ended with
// HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED), so that its caller does not wait for
// ever. A request the driver keeps and never completes is waited for without limit.
#include "FrameworkObjects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace standin::framework {
namespace {

constexpr DWORD errorOperationAborted = 995;  // ERROR_OPERATION_ABORTED

// One of the request's two buffers. It holds the request, which owns the bytes.
class Memory final : public WdfObject<Memory, UnexpectedMemory, IWDFObject> {
public:
    Memory(torven::ComPtr<IWDFIoRequest> owner, BYTE* bytes, size_t count)
        : request(std::move(owner)), data(bytes), size(count) {}

    STDMETHODIMP_(void*) GetDataBuffer(SIZE_T* BufferSize) override {
        if (BufferSize != nullptr) {
            *BufferSize = size;
        }
        return data;
    }

private:
    const torven::ComPtr<IWDFIoRequest> request;
    BYTE* const data;
    const size_t size;
};

}  // namespace

HRESULT Request::create(const torven::ComPtr<Queue>& queue, const torven::ComPtr<File>& file,
                        const Parameters& parameters, std::shared_ptr<Completion> completion,
                        torven::ComPtr<Request>& request) {
    request.reset();
    try {
        torven::ComPtr<Request> made(
            torven::newComObject<Request>(queue, file, parameters, std::move(completion)));
        if (!made) {
            return E_OUTOFMEMORY;
        }
        request = std::move(made);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

Request::Request(torven::ComPtr<Queue> owner, torven::ComPtr<File> fileObject,
                 const Parameters& given, std::shared_ptr<Completion> waiter)
    : queue(std::move(owner)),
      file(std::move(fileObject)),
      parameters(given),
      completion(std::move(waiter)),
      inputBuffer(static_cast<const BYTE*>(given.input),
                  static_cast<const BYTE*>(given.input) + given.inputSize),
      outputBuffer(given.outputSize, 0) {}

Request::~Request() {
    if (!completed.load(std::memory_order_acquire)) {
        std::fprintf(stderr,
                     "stand-in framework: a request (control code 0x%X) was released without "
                     "being completed; it ends with ERROR_OPERATION_ABORTED\n",
                     static_cast<unsigned>(parameters.controlCode));
        completion->finish(HRESULT_FROM_WIN32(errorOperationAborted), 0);
        queue->requestEnded();
    }
}

void Request::CompleteWithInformation(HRESULT CompletionStatus, SIZE_T Information) {
    if (completed.exchange(true, std::memory_order_acq_rel)) {
        std::fprintf(stderr,
                     "stand-in framework: a request (control code 0x%X) was completed twice\n",
                     static_cast<unsigned>(parameters.controlCode));
        std::fflush(stderr);
        std::abort();
    }
    size_t information = Information;
    if (information > parameters.outputSize) {
        std::fprintf(stderr,
                     "stand-in framework: a request (control code 0x%X) was completed with "
                     "information %zu beyond its output buffer of %zu bytes; cut to the buffer\n",
                     static_cast<unsigned>(parameters.controlCode), information,
                     parameters.outputSize);
        information = parameters.outputSize;
    }
    // As buffered I/O does, the output reaches the caller only on success; after a
    // failure no byte of it is valid, and the information says so.
    if (FAILED(CompletionStatus)) {
        information = 0;
    } else if (information > 0) {
        std::memcpy(parameters.output, outputBuffer.data(), information);
    }
    completion->finish(CompletionStatus, information);
    queue->requestEnded();
}

void Request::Complete(HRESULT CompletionStatus) { CompleteWithInformation(CompletionStatus, 0); }

void Request::GetDeviceIoControlParameters(ULONG* pControlCode, SIZE_T* pInBufferSize,
                                           SIZE_T* pOutBufferSize) {
    if (pControlCode != nullptr) {
        *pControlCode = parameters.controlCode;
    }
    if (pInBufferSize != nullptr) {
        *pInBufferSize = parameters.inputSize;
    }
    if (pOutBufferSize != nullptr) {
        *pOutBufferSize = parameters.outputSize;
    }
}

// An empty buffer still has a memory object, with no data and size zero, so that a
// driver that does not test for null before asking for the size is safe too.
void Request::giveMemory(std::vector<BYTE>& buffer, IWDFMemory** memory) {
    if (memory == nullptr) {
        return;
    }
    *memory = nullptr;
    torven::ComPtr<IWDFMemory> made(torven::newComObject<Memory>(
        torven::ComPtr<IWDFIoRequest>(this), buffer.empty() ? nullptr : buffer.data(),
        buffer.size()));
    *memory = made.detach();
}

void Request::GetInputMemory(IWDFMemory** ppWdfMemory) { giveMemory(inputBuffer, ppWdfMemory); }

void Request::GetOutputMemory(IWDFMemory** ppWdfMemory) { giveMemory(outputBuffer, ppWdfMemory); }

void Request::GetFileObject(IWDFFile** ppFileObject) {
    if (ppFileObject == nullptr) {
        return;
    }
    *ppFileObject = nullptr;
    torven::ComPtr<IWDFFile>(file).copyTo(ppFileObject);
}

}  // namespace standin::framework
