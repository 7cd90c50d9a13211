#include "Recorder.h"

namespace sim {

void Recorder::properties(const Properties& properties) {
    std::lock_guard<std::mutex> hold(lock);
    output.properties(properties);
    checkWrites();
}

void Recorder::onEvent(const standin::SensorEvent& event) {
    Held made{false, SENSOR_STATE_NOT_AVAILABLE, {}};
    switch (event.kind) {
    case standin::SensorEvent::Kind::stateChanged:
        made.isState = true;
        made.state = event.state;
        break;
    case standin::SensorEvent::Kind::dataUpdated:
        made.fields = dataFieldsOf(event.values.get());
        break;
    case standin::SensorEvent::Kind::other:
        return;  // the sensor posts no other kind
    }
    std::lock_guard<std::mutex> hold(lock);
    held.push_back(std::move(made));
}

void Recorder::flush() {
    std::lock_guard<std::mutex> hold(lock);
    for (const Held& event : held) {
        if (event.isState) {
            ++stateEvents;
            output.state(event.state);
            if (gpsd != nullptr) {
                gpsd->state(event.state);
            }
            if (svg != nullptr) {
                svg->state(event.state);
            }
        } else {
            ++dataEvents;
            output.data(event.fields);
            if (gpx != nullptr) {
                gpx->point(event.fields);
            }
            if (gpsd != nullptr) {
                gpsd->data(event.fields);
            }
            if (svg != nullptr) {
                svg->point(event.fields);
            }
        }
    }
    held.clear();
    checkWrites();
}

void Recorder::fields(const DataFields& fields) {
    std::lock_guard<std::mutex> hold(lock);
    output.fields(fields);
    checkWrites();
}

void Recorder::summary(std::size_t deliveries, double seconds,
                       std::optional<std::size_t> unframedLines, bool interrupted) {
    flush();
    std::lock_guard<std::mutex> hold(lock);
    output.summary(
        Summary{deliveries, dataEvents, stateEvents, seconds, unframedLines, interrupted});
    checkWrites();
}

std::size_t Recorder::dataEventCount() {
    std::lock_guard<std::mutex> hold(lock);
    return dataEvents;
}

void Recorder::setWriteFailed(std::function<void()> callback) {
    std::lock_guard<std::mutex> hold(lock);
    failed = std::move(callback);
}

bool Recorder::writeFailed() {
    std::lock_guard<std::mutex> hold(lock);
    return failedOnce;
}

void Recorder::checkWrites() {
    if (failedOnce || (output.writeError() == 0 && (gpx == nullptr || gpx->writeError() == 0))) {
        return;
    }
    failedOnce = true;
    if (failed) {
        failed();
    }
}

}  // namespace sim
