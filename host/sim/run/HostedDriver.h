// The driver module in the stand-in framework host, one device, and one client of
// its sensor with a file of its own.
//
// The module is loaded once by this object before the host loads it again, so that
// its trace provider (registered as it attaches) can be enabled before anything runs,
// and it is freed last.
#pragma once

#include <platform/Loader.h>
#include <standin/FrameworkHost.h>
#include <standin/SensorClient.h>

#include <memory>
#include <string>

namespace sim {

class HostedDriver {
public:
    // Throws Failure when the module cannot be loaded.
    explicit HostedDriver(const std::string& modulePath);
    // Whatever stop() has not done yet, quietly.
    ~HostedDriver();
    HostedDriver(const HostedDriver&) = delete;
    HostedDriver& operator=(const HostedDriver&) = delete;

    // The host's start (driver entry, device add), hardware preparation and D0 entry.
    // Throws Failure.
    void start(const standin::FrameworkHostOptions& options);

    // A client on a file of its own, its events going to callback.
    standin::SensorClient& openClient(standin::SensorClient::EventCallback callback);

    // The client's file closed, the device removed (query remove, D0 exit, hardware
    // released), the driver stopped and the module freed. Throws Failure when the
    // module would not be unloaded.
    void stop();

    // The module as this object loaded it; null once stopped.
    HMODULE loaded() const { return module; }

private:
    void closeClient();

    const std::string modulePath;
    HMODULE module = nullptr;
    std::unique_ptr<standin::FrameworkHost> host;
    bool prepared = false;
    torven::ComPtr<IWDFFile> file;
    std::unique_ptr<standin::SensorClient> client;
};

}  // namespace sim
