#include "run/Session.h"

#include "capture/CaptureFeed.h"
#include "capture/Cutting.h"
#include "run/Apartment.h"
#include "run/Failure.h"
#include "run/FixedClock.h"
#include "run/HostedDriver.h"
#include "run/Lockstep.h"
#include "run/PositionLibrary.h"
#include "run/Progress.h"
#include "run/Recorder.h"
#include "run/StderrCapture.h"
#include "run/StoreLock.h"
#include "run/Text.h"
#include "run/TraceRelay.h"
#include "sinks/Gpx.h"
#include "sinks/Output.h"
#include "sinks/ReplacedFile.h"
#include "sinks/SvgDrive.h"
#include "sinks/TerminalLine.h"
#include "system/SystemRun.h"

#include <platform/PortableDevice.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace sim {
namespace {

using torven::ComPtr;

// How long a live source may send nothing before the run says so, once.
constexpr std::chrono::seconds silenceNotice{10};

// The position library's lines on standard error, without its prefix, as one.
std::string libraryReason(const std::string& lines) {
    static const std::string prefix = "LocationHelper: ";
    std::string reason;
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        end = end == std::string::npos ? lines.size() : end;
        std::string line = lines.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) {
            line.erase(0, prefix.size());
        }
        if (!line.empty()) {
            reason += (reason.empty() ? "" : "; ") + line;
        }
        at = end + 1;
    }
    return reason.empty() ? "it gave no reason" : reason;
}

class Run {
public:
    Run(const PreparedRun& prepared, Shutdown& shutdown, const ClientSinkMaker& clients);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    int execute();

private:
    // false when Ctrl-C came while the position library was connecting.
    bool connect();
    static void sourceEnded(void* context, BYTE failed) noexcept;
    std::wstring findSensor();
    void readProperties();
    void pollFields();
    void end();
    void sayWhyNoFix();
    // The track and the picture put in place of the files they name.
    void closeOutputs();
    // A live run until Ctrl-C, or with --once its stream's end: says once when the
    // source has gone silent.
    Shutdown::Reason waitForLiveEnd();
    std::string progressLine(std::chrono::steady_clock::time_point began);

    const PreparedRun& prepared;
    const Options& options;
    Shutdown& shutdown;
    // Taken before anything is written, and let go once the driver has read or made
    // its identifier.
    StoreLock store;
    const Apartment apartment;
    std::unique_ptr<FixedClock> clock;
    // A replay without --clock: dated by its capture.
    const std::unique_ptr<CaptureClock> captureClock;
    const std::unique_ptr<Output> output;
    std::unique_ptr<CaptureFeed> feed;  // null for a live source
    std::unique_ptr<GpxTrack> gpx;
    std::unique_ptr<SvgDrive> svg;
    // Before the recorder, which hands it the events, and after it at the end.
    std::unique_ptr<ClientSink> gpsd;
    Recorder recorder;
    TraceRelay traces;
    HostedDriver driver;
    PositionLibrary library;
    const SystemRun system;
    Lockstep lockstep;

    standin::SensorClient* client = nullptr;
    std::wstring sensorId;
    ComPtr<IPortableDeviceKeyCollection> dataKeys;  // for --poll
    std::atomic<bool> pollFailed{false};
    std::atomic<bool> sourceFailed{false};  // a live source whose stream failed
    bool connected = false;
    bool ended = false;
};

// The sinks in the order each record reaches them: the records, the track, the gpsd
// clients, the picture.
std::vector<Sink*> sinksOf(Output& output, std::initializer_list<Sink*> others) {
    std::vector<Sink*> sinks{&output};
    for (Sink* const sink : others) {
        if (sink != nullptr) {
            sinks.push_back(sink);
        }
    }
    return sinks;
}

Run::Run(const PreparedRun& run, Shutdown& stop, const ClientSinkMaker& clients)
    : prepared(run),
      options(run.options),
      shutdown(stop),
      store(run.store),
      clock(options.clock ? std::make_unique<FixedClock>(*options.clock) : nullptr),
      captureClock(options.source.empty() && !options.clock ? std::make_unique<CaptureClock>()
                                                        : nullptr),
      output(options.json ? makeJsonOutput(stdout) : makeTableOutput(stdout)),
      feed(options.source.empty() ? std::make_unique<CaptureFeed>(options.capture, cutting(options),
                                                                  captureClock.get(),
                                                                  options.emulateModem)
                                  : nullptr),
      gpx(options.gpx.empty() ? nullptr : std::make_unique<GpxTrack>(options.gpx)),
      svg(options.svg.empty() ? nullptr : std::make_unique<SvgDrive>(options.svg)),
      gpsd(options.gpsd && clients ? clients(options) : nullptr),
      recorder(sinksOf(*output, {gpx.get(), gpsd.get(), svg.get()})),
      traces(options.trace),
      driver(options.module),
      system(run, driver.loaded()),
      lockstep(recorder, options.poll ? std::function<void()>([this] { pollFields(); }) : nullptr,
               [this] { shutdown.notifyFinished(); }) {
    if (!traces.enable() && options.trace) {
        warn("torven-sim: the driver module has no trace provider to enable\n");
    }
    if (options.emulateModem) {
        warn("torven-sim: modem emulation on: the receiver's GGA, VTG, RMC, GLL, GSA and GSV "
             "go to the driver as the GP talker's, with a $PZXFI made from each GGA\n");
        recorder.setEmulatedModem(true);
    }
    // A record or a track point that cannot be written ends the run.
    recorder.setWriteFailed([this] { shutdown.notifyFinished(); });
    PositionLibrary::configure(feed ? feed->sourcePath() : options.source, options);
    if (captureClock) {
        lockstep.setBeforeNext([this](std::size_t next) { captureClock->before(next); });
    }
    library.setHook(&Lockstep::hook, &lockstep);
    if (!feed) {
        library.setEndHook(&Run::sourceEnded, this);
        library.setCancelDescriptor(shutdown.interruptions());
    }
    driver.start(system.hostOptions());
    store.release();
    if (gpsd) {
        warn("torven-sim: serving gpsd clients on %s\n", gpsd->endpoint().c_str());
    }
}

Run::~Run() {
    try {
        end();
    } catch (const Failure& failure) {
        warn("torven-sim: %s\n", failure.what());
    }
}

int Run::execute() {
    auto began = std::chrono::steady_clock::now();
    client =
        &driver.openClient([this](const standin::SensorEvent& event) { recorder.onEvent(event); });
    sensorId = findSensor();
    if (!connect()) {
        end();
        recorder.summary(lockstep.deliveries(), 0);
        closeOutputs();
        return 0;  // as a live run ended by Ctrl-C
    }
    readProperties();
    store.keep();
    if (options.poll) {
        const HRESULT listed = client->supportedDataFields(sensorId, dataKeys);
        if (FAILED(listed)) {
            throw Failure("the sensor lists no data fields: " + hresultText(listed));
        }
    }
    if (options.subscribe) {
        const HRESULT subscribed = client->subscribe(sensorId);
        if (FAILED(subscribed)) {
            throw Failure("the sensor refused the subscription: " + hresultText(subscribed));
        }
    }
    // Ctrl-C while the replay waits for its gpsd clients ends the run before it. The
    // wait is not part of the run's duration.
    const auto waitBegan = std::chrono::steady_clock::now();
    const bool watched = !recorder.writeFailed() &&
        (!feed || !gpsd || options.waitClients == 0 || shutdown.waitFor(gpsd->enoughWatchers()));
    began += std::chrono::steady_clock::now() - waitBegan;
    lockstep.openGate();
    std::optional<Progress> progress;
    if (feed && watched) {
        feed->start([this](std::size_t deliveries) { lockstep.expect(deliveries); });
        if (Progress::wanted()) {
            progress.emplace([this, began] { return progressLine(began); });
            progress->start();
        }
    }
    bool replayed = false;  // to the capture's end
    bool interrupted = false;
    if (watched) {
        // A live source ends the run only with --once, or when its records cannot be
        // written: otherwise it is opened again.
        const Shutdown::Reason reason = feed ? shutdown.wait() : waitForLiveEnd();
        replayed = reason == Shutdown::Reason::Finished && feed != nullptr && !feed->refused() &&
                   !feed->damaged();
        interrupted = reason == Shutdown::Reason::Interrupted && feed != nullptr;
    } else {
        interrupted = feed != nullptr && !recorder.writeFailed();
    }
    if (progress) {
        progress->stop();
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    try {
        end();
    } catch (const Failure&) {
        recorder.summary(lockstep.deliveries(), took.count());
        throw;
    }
    std::optional<std::size_t> unframed;
    if (replayed && traces.counting()) {
        const std::size_t lines = feed->sentenceLines();
        const std::size_t framed = traces.framedSentences();
        unframed = lines > framed ? lines - framed : 0;
    }
    if (feed != nullptr && !feed->refused() && feed->skippedBytes() > 0) {
        recorder.setSkippedBytes(feed->skippedBytes());
    }
    std::optional<SentenceCounts> sentences;
    if (traces.counting()) {
        sentences = SentenceCounts{traces.framedSentences(), traces.otherTalkerSentences(),
                                   traces.checksumFailures()};
    }
    recorder.summary(lockstep.deliveries(), took.count(), unframed, interrupted, sentences);
    if (gpsd) {
        gpsd->finish();  // its clients take the last reports
    }
    int status = 0;
    if (output->writeError() == EPIPE) {
        // The reader of the records went away, and the run has ended whole all the
        // same: the status a shell gives a program SIGPIPE ended, and no word.
        status = readerGoneStatus;
    } else if (feed && (feed->refused() || feed->damaged())) {
        status = 1;  // the feed has said why
    } else if (interrupted) {
        // A replay cut short: 128 + SIGINT, as a shell reports a program Ctrl-C ended.
        status = interruptedStatus;
    } else if (sourceFailed.load()) {
        status = 1;  // the position library has said how the stream failed
    }
    // A failed run leaves the earlier track and picture as they were.
    if (status != 1) {
        closeOutputs();
    }
    sayWhyNoFix();
    return status;
}

void Run::closeOutputs() {
    if (gpx) {
        gpx->close();
    }
    if (svg) {
        svg->close();
    }
}

Shutdown::Reason Run::waitForLiveEnd() {
    auto heard = std::chrono::steady_clock::now();
    std::size_t deliveries = lockstep.deliveries();
    bool told = false;
    for (;;) {
        if (const std::optional<Shutdown::Reason> reason =
                shutdown.waitWithin(std::chrono::seconds(1))) {
            return *reason;
        }
        const auto now = std::chrono::steady_clock::now();
        if (lockstep.deliveries() != deliveries) {
            deliveries = lockstep.deliveries();
            heard = now;
            told = false;
        } else if (!told && now - heard >= silenceNotice) {
            told = true;
            warn(
                         "torven-sim: nothing has come from %s for %lld s; still waiting for "
                         "it (Ctrl-C ends the run)\n",
                         options.source.c_str(), static_cast<long long>(silenceNotice.count()));
        }
    }
}

// The driver reports fixes from the modem's $PZXFI alone, and reads the GP talker
// alone: a receiver of another kind gives nothing, which the run says rather than
// ending as if all were well.
void Run::sayWhyNoFix() {
    const std::size_t sentences = traces.framedSentences();
    if (sentences == 0 || traces.fixSentences() != 0) {
        return;
    }
    const std::size_t others = traces.otherTalkerSentences();
    warn(
                 "torven-sim: no $PZXFI sentence came, so the driver reported no fix (it reports "
                 "fixes from the modem's $PZXFI only, and reads the GP talker only): %zu "
                 "sentence%s read, %zu of other talkers; --poll shows what they carried\n",
                 sentences, sentences == 1 ? "" : "s", others);
}

std::string Run::progressLine(std::chrono::steady_clock::time_point began) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string line = "replaying";
    if (feed->size() > 0) {
        char share[16];
        std::snprintf(share, sizeof share, " %.0f%%",
                      100.0 * static_cast<double>(feed->bytesRead()) /
                          static_cast<double>(feed->size()));
        line += share;
    }
    const std::size_t sentences = traces.framedSentences();
    char rest[128];
    std::snprintf(rest, sizeof rest, ": %zu sentences, %zu fixes, %.0f sentences/s", sentences,
                  recorder.dataEventCount(), seconds > 0 ? static_cast<double>(sentences) / seconds : 0.0);
    return line + rest;
}

// On the delivery thread, after the last delivery: with --once, the end of the run.
void Run::sourceEnded(void* context, BYTE failed) noexcept {
    Run& run = *static_cast<Run*>(context);
    run.sourceFailed.store(failed != 0);
    run.shutdown.notifyFinished();
}

std::wstring Run::findSensor() {
    ComPtr<IPortableDeviceValuesCollection> sensors;
    const HRESULT listed = client->supportedSensors(sensors);
    DWORD count = 0;
    if (SUCCEEDED(listed)) {
        sensors->GetCount(&count);
    }
    if (FAILED(listed) || count == 0) {
        if (traces.saw(ReadTrace::LibraryNotLoaded)) {
            throw Failure("preparation failed: the driver could not load its position library");
        }
        if (traces.saw(ReadTrace::StoreNotKept)) {
            const std::optional<LONG> answer = traces.valueOf(ReadTrace::StoreNotKept);
            throw Failure(
                "preparation failed: the driver could not keep its persistent "
                "identifier in the property store " +
                prepared.store + ": " + system.storeFailure(answer ? *answer : E_FAIL));
        }
        throw Failure("preparation failed: the driver brought up no sensor (it answers " +
                      hresultText(listed) + "); --trace error tells more");
    }
    ComPtr<IPortableDeviceValues> first;
    LPWSTR id = nullptr;
    if (FAILED(sensors->GetAt(0, first.put())) ||
        FAILED(first->GetStringValue(WPD_OBJECT_ID, &id))) {
        throw Failure("the driver's sensor has no object identifier");
    }
    std::wstring found(id);
    CoTaskMemFree(id);
    return found;
}

// The first connection starts the position library, which opens the source then and
// there; what it says about a source it cannot open becomes this run's one line.
bool Run::connect() {
    HRESULT result;
    std::string libraryLines;
    {
        StderrCapture capture;
        result = client->connect(sensorId);
        libraryLines = capture.release();
    }
    if (FAILED(result)) {
        std::fputs(libraryLines.c_str(), stderr);
        if (traces.saw(ReadTrace::NoAdapter)) {
            throw Failure("no network adapter of the modem matches the instance identifier " +
                          options.instanceId);
        }
        throw Failure("the sensor refused the connection: " + hresultText(result));
    }
    connected = true;
    if (feed) {
        feed->closeReadSide();
    }
    if (traces.saw(ReadTrace::LibraryNotStarted)) {
        if (!feed && shutdown.interruptionPending()) {
            return false;  // it gave up connecting for the Ctrl-C
        }
        throw Failure((feed ? "the position library could not read the capture: "
                            : "source not reachable: ") +
                      libraryReason(libraryLines));
    }
    std::fputs(libraryLines.c_str(), stderr);
    return true;
}

void Run::readProperties() {
    ComPtr<IPortableDeviceKeyCollection> keys;
    ComPtr<IPortableDeviceValues> values;
    HRESULT result = client->supportedProperties(sensorId, keys);
    if (SUCCEEDED(result)) {
        result = client->getProperties(sensorId, keys.get(), values);
    }
    if (FAILED(result)) {
        throw Failure("the sensor's properties could not be read: " + hresultText(result));
    }
    recorder.properties(propertiesOf(values.get()));
}

// On the delivery thread, from the hook.
void Run::pollFields() {
    const Apartment joined;
    ComPtr<IPortableDeviceValues> values;
    const HRESULT read = client->getDataFields(sensorId, dataKeys.get(), values);
    if (SUCCEEDED(read)) {
        recorder.fields(dataFieldsOf(values.get()));
    } else if (!pollFailed.exchange(true)) {
        warn("torven-sim: reading the data fields failed: %s\n", hresultText(read).c_str());
    }
}

// The library stops with the last disconnection; only then may the feed and the
// lockstep go.
void Run::end() {
    if (ended) {
        return;
    }
    ended = true;
    lockstep.close();
    if (connected) {
        connected = false;
        const HRESULT left = client->disconnect(sensorId);
        if (FAILED(left)) {
            warn("torven-sim: the disconnection failed: %s\n", hresultText(left).c_str());
        }
    }
    if (feed) {
        feed->stop();
    }
    dataKeys = nullptr;
    driver.stop();
}

}  // namespace

int run(const Options& options, Shutdown& shutdown, const ClientSinkMaker& clients) {
    const std::optional<PreparedRun> prepared = prepareRun(options);
    if (!prepared) {
        return 2;
    }
    int status = 0;
    {
        Run run(*prepared, shutdown, clients);
        status = run.execute();
    }
    if (status == 0) {
        SystemRun::checkNothingLeft();
    }
    return status;
}

}  // namespace sim
