// The default I/O queue: requests go to the driver's OnDeviceIoControl on a pool of
// threads, several at once unless the device's locking constraint serialises them. The queue is not power-managed, so it dispatches whatever
// the device's power state.
//
// The pool's threads wait on the standard library's primitives, not on the stand-in's
// events, so they neither count for nor hold off standin::waitUntilIdle.
#include "FrameworkObjects.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

namespace standin::framework {

void Completion::finish(HRESULT result, size_t given) {
    {
        std::lock_guard<std::mutex> hold(lock);
        status = result;
        information = given;
        done = true;
    }
    ended.notify_all();
}

HRESULT Completion::wait(size_t& given) {
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [this] { return done; });
    given = information;
    return status;
}

HRESULT Queue::create(Device* device, std::shared_ptr<CallbackLock> callbackLock,
                      torven::ComPtr<IUnknown> callback, unsigned threadCount,
                      bool zeroLengthAllowed, torven::ComPtr<Queue>& queue) {
    queue.reset();
    torven::ComPtr<Queue> made(torven::newComObject<Queue>(device, std::move(callbackLock),
                                                           std::move(callback), zeroLengthAllowed));
    if (!made) {
        return E_OUTOFMEMORY;
    }
    try {
        for (unsigned i = 0; i < std::max(threadCount, 1u); ++i) {
            Queue* const self = made.get();
            made->threads.emplace_back([self] { self->dispatchLoop(); });
        }
    } catch (const std::exception&) {
        made->end();
        return E_OUTOFMEMORY;
    }
    queue = std::move(made);
    return S_OK;
}

Queue::Queue(Device* owner, std::shared_ptr<CallbackLock> deviceLock,
             torven::ComPtr<IUnknown> callbackObject, bool zeroLength)
    : device(owner),
      callbackLock(std::move(deviceLock)),
      callback(std::move(callbackObject)),
      zeroLengthAllowed(zeroLength) {
    callback.queryTo(deviceIoControl);
}

Queue::~Queue() { end(); }

void Queue::GetDevice(IWDFDevice** ppWdfDevice) {
    if (ppWdfDevice == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> hold(lock);
    *ppWdfDevice = device;
    if (device != nullptr) {
        device->AddRef();
    }
}

HRESULT Queue::submit(const torven::ComPtr<Request>& request) {
    {
        std::lock_guard<std::mutex> hold(lock);
        if (ending) {
            request->refuse();
            return E_UNEXPECTED;
        }
        pending.push_back(request);
        ++unfinished;
    }
    changed.notify_one();
    return S_OK;
}

void Queue::cancelWaiting(IWDFFile* file) {
    constexpr DWORD errorOperationAborted = 995;  // ERROR_OPERATION_ABORTED
    std::vector<torven::ComPtr<Request>> cancelled;
    {
        std::lock_guard<std::mutex> hold(lock);
        try {
            cancelled.reserve(pending.size());
        } catch (const std::bad_alloc&) {
            return;  // what cannot be cancelled is dispatched as usual
        }
        for (auto waiting = pending.begin(); waiting != pending.end();) {
            if ((*waiting)->isOn(file)) {
                cancelled.push_back(std::move(*waiting));
                waiting = pending.erase(waiting);
            } else {
                ++waiting;
            }
        }
    }
    // Completing takes the queue's lock again (requestEnded).
    for (const torven::ComPtr<Request>& request : cancelled) {
        request->Complete(HRESULT_FROM_WIN32(errorOperationAborted));
    }
}

void Queue::requestEnded() {
    {
        std::lock_guard<std::mutex> hold(lock);
        --unfinished;
    }
    changed.notify_all();
}

void Queue::end() {
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> hold(lock);
        ending = true;
        joining.swap(threads);
    }
    changed.notify_all();
    for (std::thread& thread : joining) {
        // Only when the driver lets go of the queue's last reference on one of its own
        // threads: that thread cannot wait for itself, and ends by itself.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    torven::ComPtr<IQueueCallbackDeviceIoControl> releasedHandler;
    torven::ComPtr<IUnknown> releasedCallback;
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return unfinished == 0; });
        device = nullptr;
        releasedHandler = std::move(deviceIoControl);
        releasedCallback = std::move(callback);
    }
    // The driver's object is given back here, outside the lock.
}

void Queue::dispatchLoop() {
    // The driver creates COM objects on the framework's threads.
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        torven::ComPtr<Request> next;
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [this] { return !pending.empty() || ending; });
            if (pending.empty()) {
                break;
            }
            next = std::move(pending.front());
            pending.pop_front();
        }
        dispatch(*next.get());
    }
    if (SUCCEEDED(joined)) {
        CoUninitialize();
    }
}

void Queue::dispatch(Request& request) {
    if (!zeroLengthAllowed && request.inputSize() == 0 && request.outputSize() == 0) {
        request.CompleteWithInformation(S_OK, 0);
        return;
    }
    // Set at creation and cleared only after the threads are joined.
    if (!deviceIoControl) {
        request.Complete(HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION));
        return;
    }
    const CallbackLock::Scope serialised(*callbackLock);
    deviceIoControl->OnDeviceIoControl(this, &request, request.controlCode(),
                                       request.inputSize(), request.outputSize());
}

}  // namespace standin::framework
