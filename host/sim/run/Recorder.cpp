#include "run/Recorder.h"

namespace sim {

void Recorder::properties(const Properties& properties) {
    std::lock_guard<std::mutex> hold(lock);
    toEach([&properties](Sink& sink) { sink.properties(properties); });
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
            toEach([&event](Sink& sink) { sink.state(event.state); });
        } else {
            ++dataEvents;
            toEach([&event](Sink& sink) { sink.data(event.fields); });
        }
    }
    held.clear();
    checkWrites();
}

void Recorder::fields(const DataFields& fields) {
    std::lock_guard<std::mutex> hold(lock);
    toEach([&fields](Sink& sink) { sink.fields(fields); });
    checkWrites();
}

void Recorder::summary(std::size_t deliveries, double seconds,
                       std::optional<std::size_t> unframedLines, bool interrupted,
                       std::optional<SentenceCounts> sentences) {
    flush();
    std::lock_guard<std::mutex> hold(lock);
    Summary made;
    made.deliveries = deliveries;
    made.dataEvents = dataEvents;
    made.stateEvents = stateEvents;
    made.durationSeconds = seconds;
    made.unframedLines = unframedLines;
    made.interrupted = interrupted;
    made.sentences = sentences;
    made.emulatedModem = emulatedModem;
    made.skippedBytes = skippedBytes;
    toEach([&made](Sink& sink) { sink.summary(made); });
    checkWrites();
}

void Recorder::setEmulatedModem(bool on) {
    std::lock_guard<std::mutex> hold(lock);
    emulatedModem = on;
}

void Recorder::setSkippedBytes(std::optional<std::uint64_t> bytes) {
    std::lock_guard<std::mutex> hold(lock);
    skippedBytes = bytes;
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
    if (failedOnce || std::none_of(sinks.begin(), sinks.end(),
                                   [](const Sink* sink) { return sink->writeError() != 0; })) {
        return;
    }
    failedOnce = true;
    if (failed) {
        failed();
    }
}

}  // namespace sim
