#include "run/HostedDriver.h"

#include "run/Failure.h"
#include "run/LoadFailure.h"
#include "run/Text.h"

#include "driver/DriverClass.h"

#include <cstdio>

namespace sim {
namespace {

std::string startFailure(HRESULT result) {
    if (result == HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)) {
        return "it is not a driver module (no DllGetClassObject or DllCanUnloadNow)";
    }
    if (result == CLASS_E_CLASSNOTAVAILABLE) {
        return "it does not serve the location driver's class";
    }
    return "its driver entry or device add failed with " + hresultText(result);
}

}  // namespace

HostedDriver::HostedDriver(const std::string& path) : modulePath(path) {
    module = LoadLibraryW(widened(path).c_str());
    if (module == nullptr) {
        throw Failure("cannot load the driver module " + path + ": " +
                      loadFailure(path, GetLastError()));
    }
}

HostedDriver::~HostedDriver() {
    try {
        stop();
    } catch (const Failure&) {
        // Said already, or a failure is on its way out.
    }
}

void HostedDriver::start(const standin::FrameworkHostOptions& options) {
    const HRESULT started = standin::FrameworkHost::start(
        widened(modulePath), torven::CLSID_TorvenLocationDriver, options, host);
    if (FAILED(started)) {
        throw Failure("cannot start the driver module " + modulePath + ": " +
                      startFailure(started));
    }
    const HRESULT prepare = host->prepareHardware();
    if (FAILED(prepare)) {
        throw Failure("preparation failed: the driver answered " + hresultText(prepare));
    }
    prepared = true;
    const HRESULT powered = host->enterD0(PowerActionNone);
    if (FAILED(powered)) {
        throw Failure("preparation failed: entering D0 answered " + hresultText(powered));
    }
}

standin::SensorClient& HostedDriver::openClient(standin::SensorClient::EventCallback callback) {
    const HRESULT created = host->createFile(file);
    if (FAILED(created)) {
        throw Failure("cannot open a client file on the device: " + hresultText(created));
    }
    standin::FrameworkHost* const on = host.get();
    client = std::make_unique<standin::SensorClient>(
        [on](IWDFFile* target, ULONG code, const void* in, size_t inSize, void* out, size_t outSize,
             size_t* information) {
            return on->deviceIoControl(target, code, in, inSize, out, outSize, information);
        },
        file.get());
    if (FAILED(client->setEventCallback(std::move(callback)))) {
        throw Failure("cannot take the sensor's events: out of memory");
    }
    return *client;
}

void HostedDriver::closeClient() {
    if (client) {
        client->setEventCallback(nullptr);
        client.reset();
    }
    if (file) {
        host->closeFile(file);
    }
}

void HostedDriver::stop() {
    if (host) {
        closeClient();
        if (prepared) {
            prepared = false;
            host->queryRemove();
            host->exitD0(PowerActionNone);
            host->releaseHardware();
        }
        const HRESULT stopped = host->stop();
        host.reset();
        if (stopped != S_OK) {
            // It keeps objects or locks alive: unmapping it could pull code from
            // under them.
            module = nullptr;
            throw Failure("the driver module would not unload (DllCanUnloadNow answered " +
                          hresultText(stopped) + ")");
        }
    }
    if (module != nullptr) {
        FreeLibrary(module);
        module = nullptr;
    }
}

}  // namespace sim
