// Microsoft's published rules for a location sensor of the Sensor and Location
// platform, one rule a row, each checked against the built module in the framework
// host through a sensor client, the way Windows' own side would see the sensor: the
// client records every event in the order it arrives, with the type of each value.
//
// Where the driver deliberately keeps its own behaviour instead of a rule, the row
// asserts the driver's behaviour and says why; every run ends by printing those
// departures, so that the distance to Windows' own bar stays in view.
//
// The pages (the Microsoft driver documentation repository, windows-driver-docs-pr/,
// and the hardware certification kit's reference) are named in each row:
//   writing    gnss/writing-a-location-sensor-driver.md
//   power      gnss/location-driver-guidelines-for-power-and-performance.md
//   properties sensors/sensor-properties.md
//   events     sensors/about-sensor-driver-events.md
//   fields     ISensorDriver::OnGetSupportedDataFields (sensorsclassextension.h)
//   static     certification kit, "Sensor Static Properties Test"
//   settable   certification kit, "Sensor Settable Properties Verification Test"
//   dataevents certification kit, "Sensor DataEvents Test"
//   invalid    certification kit, "Sensor Properties Test" (invalid properties)
//   gnss       certification kit, "Global Navigation Satellite System (GNSS) Test
//              Guidance"
#include "DriverHostFixture.h"

#include "driver/Tracing.h"

#include <standin/TraceControl.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>

namespace rulestest {
namespace {

using drivertest::nmeaSentence;
using standin::SensorEvent;
using torven::ComPtr;
using torven::PropVariant;

// Every client call in the rows names the sensor by this id. The rows are lambdas without
// captures, so what they share has to live at namespace scope like this or come in through the
// Rules reference.
const std::wstring sensorId = L"TorvenLocation";

// Keys the platform defines that the driver does not support, by their published
// property identifiers.
constexpr PROPERTYKEY commonKey(DWORD pid) {
    // Only pid varies: every key built here lies in one property set.
    // InvalidPropertyAnsweredWithError relies on that, taking a made-up number from this same set,
    // so that the key is unknown by its number alone and not by its set.
    return PROPERTYKEY{{0x7F8383EC, 0xD3EC, 0x495C, {0xA8, 0xCF, 0xB8, 0xBB, 0xE8, 0x5C, 0x29, 0x20}},
                       pid};
}
constexpr PROPERTYKEY locationKey(DWORD pid) {
    return PROPERTYKEY{{0x055C74D8, 0xCA6F, 0x47D6, {0x95, 0xC6, 0x1E, 0xD3, 0x63, 0x7A, 0x0F, 0xF4}},
                       pid};
}
// The certification kit's own property set for GNSS drivers.
constexpr PROPERTYKEY gnssTestKey(DWORD pid) {
    return PROPERTYKEY{{0xE1E962F4, 0x6E65, 0x45F7, {0x9C, 0x36, 0xD4, 0x87, 0xB7, 0xB1, 0xBD, 0x34}},
                       pid};
}
const PROPERTYKEY connectionType = commonKey(11);
const PROPERTYKEY currentReportInterval = commonKey(13);
const PROPERTYKEY changeSensitivity = commonKey(14);
const PROPERTYKEY clearAssistanceData = gnssTestKey(2);
const PROPERTYKEY turnOnOffNmea = gnssTestKey(3);
const PROPERTYKEY nmeaSentenceField = locationKey(38);
const PROPERTYKEY altitudeEllipsoidError = locationKey(29);
const PROPERTYKEY satellitesInViewSignalRatio = locationKey(21);

// Both halves have to match, because the property sets number their keys independently: pid 2 of
// the GNSS test set is another property than pid 2 of any other set.
bool sameKey(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return IsEqualGUID(a.fmtid, b.fmtid) && a.pid == b.pid;
}

// 48 07.038 N, 11 31.000 E and neighbours: latitude minutes in thousandths.
double latitudeOf(int thousandths) { return 48.0 + (7.0 + thousandths / 1000.0) / 60.0; }
// The rows compare positions with EXPECT_EQ, which is exact for doubles. The driver's conversion
// of 01131.000 (degrees, then minutes) has to round to the same bits as 11 + 31/60, so writing
// this sum in another form can fail rows although the position is right.
const double longitudeDegrees = 11.0 + 31.0 / 60.0;

// A proprietary fix with every field given as text.
std::string fixText(const std::string& time, const std::string& latitude, const std::string& ns,
                    const std::string& longitude, const std::string& ew,
                    const std::string& errorRadius) {
    // An empty argument still leaves its commas in place, so the later fields keep their
    // positions. That is how a lost radius or a missing latitude is written. fix(38) comes out
    // with the body PZXFI,123519.00,4807.038,N,01131.000,E,545.4,12.5.
    return nmeaSentence("PZXFI," + time + "," + latitude + "," + ns + "," + longitude + "," + ew +
                    ",545.4," + errorRadius);
}
// A complete fix at 48 07.<thousandths> N, 11 31.000 E.
std::string fix(int thousandths, const std::string& errorRadius = "12.5",
                const std::string& time = "123519.00") {
    // Thousandths have to stay within 0 to 999. The zero padding matters: 38 must become 4807.038,
    // as 4807.38 would be 380 thousandths, and 1000 would become 4807.1000, which reads as 7.1
    // minutes and no longer agrees with latitudeOf.
    char latitude[16];
    std::snprintf(latitude, sizeof latitude, "4807.%03d", thousandths);
    return fixText(time, latitude, "N", "01131.000", "E", errorRadius);
}
// The same fix without its error radius: the receiver lost it.
std::string lostFix(int thousandths) { return fix(thousandths, ""); }

// A line the first delivery may carry without changing anything.
const std::string filler = nmeaSentence("GPGSV,1,1,01,04,45,120,40");

// The type of a value an event does not carry.
constexpr VARTYPE absent = 0xFFFF;

// One event as the client received it: what it was and the type of every value.
struct Arrival {
    // The defaults describe an event that is neither data nor a state change, so an Arrival nobody
    // has filled in matches none of the predicates below.
    SensorEvent::Kind kind = SensorEvent::Kind::other;
    GUID eventId{};
    SensorState state = SENSOR_STATE_NOT_AVAILABLE;
    // Taken down while the event is being delivered, in the order the event lists its values;
    // typeOf answers from this list and never goes back to the values themselves.
    std::vector<std::pair<PROPERTYKEY, VARTYPE>> types;
    // Refers to the event's own value collection, so real and fileTime can read it long after the
    // event was posted. It may be null, which both of them check first.
    ComPtr<IPortableDeviceValues> values;

    bool isData() const { return kind == SensorEvent::Kind::dataUpdated; }
    bool isState(SensorState wanted) const {
        return kind == SensorEvent::Kind::stateChanged && state == wanted;
    }
    // absent for a key the event does not carry.
    VARTYPE typeOf(const PROPERTYKEY& key) const {
        // A linear search that stops at the first match. Comparing the result with a wanted
        // VARTYPE covers presence and type in one check, since absent differs from each type the
        // rows expect.
        for (const auto& [held, type] : types) {
            if (sameKey(held, key)) {
                return type;
            }
        }
        return absent;
    }
    // NaN unless the key holds a VT_R8.
    double real(const PROPERTYKEY& key) const {
        // NaN is unequal to everything, itself included. When a row compares a value from an event
        // with one from a read, and both are missing, the comparison therefore still fails instead
        // of passing on two equal placeholders.
        PropVariant value;
        if (!values || FAILED(values->GetValue(key, value.put())) || value->vt != VT_R8) {
            return std::numeric_limits<double>::quiet_NaN();
        }
        return value->dblVal;
    }
    std::optional<ULONGLONG> fileTime(const PROPERTYKEY& key) const {
        PropVariant value;
        // A missing time is nullopt and not 0, because FILETIME 0 is itself a result that
        // NoTimestampOf1601 has to tell apart from no time at all.
        if (!values || FAILED(values->GetValue(key, value.put())) || value->vt != VT_FILETIME) {
            return std::nullopt;
        }
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301. The result counts units of 100 nanoseconds,
        // the scale that Rules::now() uses too.
        return (static_cast<ULONGLONG>(value->filetime.dwHighDateTime) << 32) |
               value->filetime.dwLowDateTime;
    }
};

std::ostream& operator<<(std::ostream& out, const Arrival& arrival) {
    // A state is written as its number in the SensorState enumeration, so a failure message has to
    // be read against that enumeration.
    if (arrival.kind == SensorEvent::Kind::stateChanged) {
        return out << "state " << static_cast<int>(arrival.state);
    }
    return out << (arrival.isData() ? "data" : "other event");
}

// Used in failure messages, where the order of events is usually what went wrong. No events give
// "[]"; a state change followed by a report gives the state's number and then "data", separated by
// a comma.
std::string describe(const std::vector<Arrival>& arrivals) {
    std::ostringstream out;
    out << "[";
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        out << (i == 0 ? "" : ", ") << arrivals[i];
    }
    out << "]";
    return out.str();
}

// Filled on the thread that posts, as events arrive.
class Recording {
public:
    // The arrival is put together before the lock is taken, so no call into the event's collection
    // runs under the lock and a test thread in take() waits at most for one push_back.
    void add(const SensorEvent& event) {
        Arrival arrival;
        arrival.kind = event.kind;
        arrival.eventId = event.eventId;
        arrival.state = event.state;
        arrival.values = event.values;
        DWORD count = 0;
        // An event without values, or one whose count cannot be read, is recorded all the same
        // with an empty type list, because its place in the order of arrival still counts.
        if (event.values && SUCCEEDED(event.values->GetCount(&count))) {
            for (DWORD i = 0; i < count; ++i) {
                PROPERTYKEY key{};
                PropVariant value;
                // A value that cannot be fetched is left out, and its key then reads as absent.
                if (SUCCEEDED(event.values->GetAt(i, &key, value.put()))) {
                    arrival.types.emplace_back(key, value->vt);
                }
            }
        }
        std::lock_guard<std::mutex> hold(lock);
        arrivals.push_back(std::move(arrival));
    }
    // What arrived since the last take, in arrival order.
    std::vector<Arrival> take() {
        std::lock_guard<std::mutex> hold(lock);
        // The exchange empties the list under the same lock that add() uses, so an event is handed
        // out by exactly one take() and none is lost between two of them.
        return std::exchange(arrivals, {});
    }

private:
    // Guards arrivals between the thread that posts events and the test's thread, which calls
    // take().
    std::mutex lock;
    std::vector<Arrival> arrivals;
};

// Holds the position library's delivery thread after each line until the test lets
// the next one through, so that each line's effects can be seen on their own.
class Lockstep {
public:
    static void hook(void* context) { static_cast<Lockstep*>(context)->arrive(); }

    // Lets count more lines through and waits until their callbacks have returned.
    bool pass(unsigned count) {
        // A permit releases the line that is held now, and the count is reached when the next line
        // has been through its callback and is held in turn. After the first line delivered is 1
        // and permits 0; pass(1) sets the target to 2, the thread uses up the permit, and the wait
        // ends when the second line makes delivered 2.
        std::unique_lock<std::mutex> hold(lock);
        // The target is fixed while the lock is held and before the permits are given, so a line
        // that comes through at once cannot be counted into it. False after 20 seconds means that
        // too few lines came.
        const unsigned target = delivered + count;
        permits += count;
        changed.notify_all();
        return changed.wait_for(hold, std::chrono::seconds(20),
                                [&] { return delivered >= target; });
    }
    bool awaitDelivered(unsigned count) {
        // The count here is absolute, from the first line this object ever saw, whereas pass()
        // counts from the present. delivered is not reset when a stream starts again, so a second
        // run of a two-line drive is awaited as 4.
        std::unique_lock<std::mutex> hold(lock);
        return changed.wait_for(hold, std::chrono::seconds(20),
                                [&] { return delivered >= count; });
    }
    // From here on every line goes through at once; only counted.
    void open() {
        // There is no way back: once opened, a Lockstep lets every later line through, also those
        // of a host started afterwards in the same test. A thread held at this moment wakes and
        // goes on without using a permit.
        std::lock_guard<std::mutex> hold(lock);
        opened = true;
        changed.notify_all();
    }
    unsigned deliveredSoFar() {
        std::lock_guard<std::mutex> hold(lock);
        return delivered;
    }
    // Whether a line was let through only because it had waited too long: the driver
    // waited for the delivery thread (stopping the stream) while the test held it.
    bool overheld() {
        // Stays true once it has been set, so TearDown can look at it after the row has ended.
        std::lock_guard<std::mutex> hold(lock);
        return timedOut;
    }

private:
    // A stream stopped while a line is held waits for this thread; the wait is bounded
    // so that such a driver fails the row instead of hanging it.
    void arrive() {
        // Runs on the library's delivery thread, and holding that thread here is what stops the
        // stream between lines. The lock is given up while waiting, so pass(), open() and the
        // counters stay reachable from the test's thread.
        std::unique_lock<std::mutex> hold(lock);
        // Counted before the wait, not after it: pass() and awaitDelivered() wait for this number
        // while the thread is still held here, and would run into their time limit if a line
        // counted only on its release.
        ++delivered;
        // The test's thread and the delivery thread wait on the same condition variable for
        // different things, so each change wakes all of them and each checks its own condition
        // again.
        changed.notify_all();
        if (!changed.wait_for(hold, std::chrono::seconds(10),
                              [&] { return opened || permits > 0; })) {
            // The line goes on without a permit and the flag keeps the fact. These 10 seconds are
            // shorter than the 20 that the test's side waits, so a blocked driver is released
            // before the test gives up on a line.
            timedOut = true;
            return;
        }
        // Once opened, the wait ends without regard to permits, which may then be 0. Taking one
        // off regardless would wrap the unsigned count round to 4294967295.
        if (!opened) {
            --permits;
        }
    }

    std::mutex lock;
    std::condition_variable changed;
    // Lines that have reached the hook, including the one being held.
    unsigned delivered = 0;
    // Lines that pass() has allowed to go on and that have not yet used the allowance.
    unsigned permits = 0;
    bool opened = false;
    bool timedOut = false;
};

// Declared ahead because the two types need each other: a Rule points to a function taking Rules&,
// and Rules is a fixture parameterized by Rule.
class Rules;

// The verdict does not change how a row is run or judged: a departure passes when the driver shows
// the behaviour the row asserts. It only selects what DepartureList prints at the end.
enum class Verdict { holds, departure };

// One row of the table, filled in by position, so the order of the members is the order in which
// every row is written. The texts are held by pointer and not copied; string literals, which live
// as long as the program, meet that.
struct Rule {
    // It also becomes part of the GoogleTest name, so it has to be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;      // the test's name
    const char* rule;      // what Microsoft asks
    const char* page;      // where (see the list at the top)
    const char* check;     // what the row does
    const char* expected;  // the answer it wants
    Verdict verdict;
    // DepartureList prints this without testing it, so every row marked as a departure has to give
    // a reason: streaming a null character pointer is undefined.
    const char* kept;  // a departure's reason; null when the rule holds
    // A plain function pointer, which a lambda converts to only when it captures nothing. A row
    // therefore reaches the fixture through its parameter, and only through members that are
    // public.
    void (*run)(Rules&);
};

// GoogleTest prints a parameter with this operator; without it a failing row would be shown as the
// raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Rule& rule) { return out << rule.name; }

// The fixture the rows run on. A usual row calls begin(), which leaves the stream held just after
// a harmless first line, then alternates deliver(), which lets lines through one by one, with
// arrived(), which takes the events they caused. Before sleeping, stopping or disconnecting it
// calls freeRun(), as those stop the stream and wait for the thread being held. Rows with several
// hosts or with no client at first call startDevice() and recordedClient() themselves.
class Rules : public drivertest::DriverHostTest, public testing::WithParamInterface<Rule> {
public:
    // The rows are functions of their own, outside the fixture.
    using DriverHostTest::Client;
    using DriverHostTest::clients;
    using DriverHostTest::closeGate;
    using DriverHostTest::openGate;
    using DriverHostTest::host;
    using DriverHostTest::options;
    using DriverHostTest::useDrive;
    using InApartment::create;

    void TearDown() override {
        // Looked at on every row, so a driver that stops its stream where the row did not expect
        // it fails here even if the row's own checks passed.
        EXPECT_FALSE(lockstep.overheld())
            << "the driver waited for the receiver's delivery thread while a line was held";
        // Has to come before the base teardown: a delivery thread still held would keep whatever
        // waits for it there until the hold runs out.
        lockstep.open();
        // Drops only the fixture's share. Each client's callback holds its Recording as well, so
        // an event that arrives during the base teardown still finds a live object to write to.
        recordings.clear();
        recording = nullptr;
        DriverHostTest::TearDown();
        // Leaves tracing off and the record list empty, so that records of this row are not
        // counted by a later one.
        if (tracing) {
            standin::disableTraceProvider(torven::traceControlGuid);
            standin::takeTraceRecords();
        }
    }

    // A host with a prepared device in D0.
    void startDevice() {
        // The ASSERT macros return only from this function. A caller that cannot go on without a
        // device has to look at HasFatalFailure() afterwards, as begin() does.
        startHost();
        ASSERT_TRUE(host);
        ASSERT_EQ(host->prepareHardware(), S_OK);
        ASSERT_EQ(host->enterD0(PowerActionNone), S_OK);
    }

    // A client whose events are recorded as they arrive.
    Client& recordedClient(std::shared_ptr<Recording>& into) {
        Client& made = addClient();
        // The recording has three holders: the caller, the callback, which captures its own
        // pointer by value, and the recordings list. The callback is set before the client is
        // handed back, so nothing is missed once the caller connects it.
        into = std::make_shared<Recording>();
        std::shared_ptr<Recording> log = into;
        EXPECT_EQ(made.sensor->setEventCallback([log](const SensorEvent& event) { log->add(event); }),
                  S_OK);
        recordings.push_back(into);
        return made;
    }

    // A prepared device with one recorded client, connected and (unless told not to)
    // subscribed; the drive's lines then come one at a time, as deliver() lets them.
    void begin(const std::vector<std::string>& lines, bool subscribe = true) {
        // The filler takes up the gap between connecting, which starts the stream, and
        // subscribing. It may come through before the subscription stands, while the row's own
        // lines cannot, as the thread is held after the filler.
        std::vector<std::string> drive{filler};
        drive.insert(drive.end(), lines.begin(), lines.end());
        useDrive(drive);
        // The filler is not counted: a row with three lines has a drive of four and can deliver
        // three.
        remaining = static_cast<unsigned>(lines.size());
        // The hook has to be in place before the device starts, or the first lines could run past
        // it.
        holdDeliveries();
        startDevice();
        // A failed assertion in startDevice() returned only from there; without this check the
        // next lines would use a host that may not exist.
        if (HasFatalFailure()) {
            return;
        }
        std::shared_ptr<Recording> log;
        client = &recordedClient(log);
        // A raw pointer is enough, because the recordings list keeps the object alive after the
        // local log is gone.
        recording = log.get();
        ASSERT_EQ(client->sensor->connect(sensorId), S_OK);
        if (subscribe) {
            ASSERT_EQ(client->sensor->subscribe(sensorId), S_OK);
        }
        // From here on the filler's callback has returned and the thread is held. The idle wait
        // that follows lets everything the start caused settle, so the row begins from a quiet
        // state.
        ASSERT_TRUE(lockstep.awaitDelivered(1)) << "the stream did not start";
        ASSERT_TRUE(standin::waitUntilIdle(10000));
    }

    // From now on the library's deliveries go through the lockstep, also those of a
    // host started later: the test holds the library loaded, so the driver's load is
    // the same module.
    void holdDeliveries() {
        closeGate();  // loads the library and its hook setter
        setHook(&Lockstep::hook, &lockstep);
    }

    // The next lines of the drive, each with everything it caused.
    void deliver(unsigned count = 1) {
        // A row that asks for more lines than it supplied fails here at once, and not after the 20
        // seconds that pass() would wait for a line that cannot come.
        ASSERT_LE(count, remaining) << "the drive is shorter";
        remaining -= count;
        for (unsigned i = 0; i < count; ++i) {
            // Waiting for idle after each single line, and not once after all of them, keeps the
            // lines apart: what one line causes is finished before the next is let through. The
            // events still collect in the recording, so deliver(3) followed by one arrived() gives
            // those of all three in order.
            ASSERT_TRUE(lockstep.pass(1)) << "a line was not delivered";
            ASSERT_TRUE(standin::waitUntilIdle(10000));
        }
    }

    // What the client received since the last look.
    std::vector<Arrival> arrived() { return recording->take(); }

    // Everything after this goes through at once; needed before anything that stops
    // the stream, which waits for the delivery thread.
    void freeRun() { lockstep.open(); }

    ComPtr<IPortableDeviceKeyCollection> keys(std::initializer_list<PROPERTYKEY> list) {
        ComPtr<IPortableDeviceKeyCollection> made = create<IPortableDeviceKeyCollection>(
            CLSID_PortableDeviceKeyCollection);
        for (const PROPERTYKEY& key : list) {
            EXPECT_EQ(made->Add(key), S_OK);
        }
        return made;
    }

    // One key read through the client as an application reads it; the key's value,
    // or its error value, or VT_EMPTY when the answer carries neither.
    void readProperty(const PROPERTYKEY& key, PropVariant& out, Client* by = nullptr) {
        read(false, key, out, by);
    }
    void readDataField(const PROPERTYKEY& key, PropVariant& out, Client* by = nullptr) {
        read(true, key, out, by);
    }

    ULONG stateProperty() {
        PropVariant value;
        readProperty(SENSOR_PROPERTY_STATE, value);
        EXPECT_EQ(value->vt, VT_UI4);
        // The fallback equals none of the states the rows compare with, so the caller's own check
        // fails too and does not go on with a plausible state.
        return value->vt == VT_UI4 ? value->ulVal : 0xFFFFFFFF;
    }
    double realField(const PROPERTYKEY& key) {
        PropVariant value;
        readDataField(key, value);
        // NaN makes equality, range and greater-than checks all fail, so a field that is missing
        // or has another type cannot slip through any of them.
        return value->vt == VT_R8 ? value->dblVal : std::numeric_limits<double>::quiet_NaN();
    }

    // True lists the data fields, false the properties. Asks through the client that begin() made,
    // so it cannot be used in rows that only call startDevice().
    std::vector<PROPERTYKEY> supported(bool dataFields) {
        ComPtr<IPortableDeviceKeyCollection> list;
        const HRESULT asked = dataFields ? client->sensor->supportedDataFields(sensorId, list)
                                         : client->sensor->supportedProperties(sensorId, list);
        EXPECT_EQ(asked, S_OK);
        std::vector<PROPERTYKEY> found;
        DWORD count = 0;
        if (list && SUCCEEDED(list->GetCount(&count))) {
            for (DWORD i = 0; i < count; ++i) {
                PROPERTYKEY key{};
                if (SUCCEEDED(list->GetAt(i, &key))) {
                    found.push_back(key);
                }
            }
        }
        return found;
    }
    static bool contains(const std::vector<PROPERTYKEY>& list, const PROPERTYKEY& key) {
        return std::any_of(list.begin(), list.end(),
                           [&](const PROPERTYKEY& held) { return sameKey(held, key); });
    }

    void startTracing() {
        ASSERT_EQ(standin::enableTraceProvider(torven::traceControlGuid, TRACE_LEVEL_INFORMATION,
                                               torven::traceFlagDriver),
                  static_cast<ULONG>(ERROR_SUCCESS));
        // Set only once the provider is enabled, so that TearDown switches off only what was
        // switched on here.
        tracing = true;
        // Throws away what was recorded so far, so the first dataPosts() counts from this point.
        standin::takeTraceRecords();
    }
    // The data-updated events the driver handed the class extension since the last
    // look, posted to subscribers or not.
    static int dataPosts() {
        // Taking the records also removes them, so two calls never count the same post, and the
        // records of other messages are dropped along the way.
        int posts = 0;
        for (const standin::TraceRecord& record : standin::takeTraceRecords()) {
            // A message number has a meaning only within its message GUID, so both are compared.
            // The 13 depends on how the driver numbers the messages of its Device unit and has to
            // move with that numbering.
            if (record.messageGuid == torven::traceMessageGuid(torven::TraceUnit::Device) &&
                record.messageNumber == 13) {
                ++posts;
            }
        }
        return posts;
    }

    // The system time in units of 100 nanoseconds since 1601, UTC, joined the same way as in
    // Arrival::fileTime, so that a report's timestamp can be compared with it directly.
    static ULONGLONG now() {
        FILETIME time{};
        GetSystemTimeAsFileTime(&time);
        return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    }

    // Ends this host and its clients, as the test's teardown would.
    void endHost() {
        // The order matters: the held thread is freed first because stopping waits for it, then
        // the clients go, and the host is stopped last. The lockstep stays open afterwards, so a
        // host started later in the same row runs freely.
        lockstep.open();
        recordings.clear();
        recording = nullptr;
        // Both raw pointers are cleared because what they point to is about to go away with the
        // clients and the recordings.
        client = nullptr;
        clients.clear();
        // There is no host when its start failed; that failure is already reported and there is
        // nothing to stop.
        if (host) {
            EXPECT_EQ(host->stop(), S_OK);
            host.reset();
        }
    }

    // Not owned; null until begin() has made the client and again after endHost(). Rows that make
    // their clients with recordedClient() pass them to the read functions explicitly.
    Client* client = nullptr;
    Recording* recording = nullptr;
    Lockstep lockstep;

private:
    void read(bool dataField, const PROPERTYKEY& key, PropVariant& out, Client* by) {
        Client* const asking = by != nullptr ? by : client;
        ComPtr<IPortableDeviceKeyCollection> asked = keys({key});
        ComPtr<IPortableDeviceValues> answer;
        // A request answered with S_FALSE still goes on to the value, because FAILED is false for
        // it. That is how the error value of a single unsupported key reaches the row as VT_ERROR,
        // while a failed call or a key missing from the answer ends as VT_EMPTY.
        const HRESULT result = dataField ? asking->sensor->getDataFields(sensorId, asked.get(), answer)
                                         : asking->sensor->getProperties(sensorId, asked.get(), answer);
        // Called for its side effect of emptying the variant, so that no value from an earlier
        // read is left in it when the request fails; the call after a failed GetValue does the
        // same for a half-written result.
        out.put();
        if (FAILED(result) || !answer || FAILED(answer->GetValue(key, out.put()))) {
            out.put();
        }
    }

    // Lines of the row's own that deliver() may still let through, without the filler.
    unsigned remaining = 0;
    bool tracing = false;
    // Owns what recording points to, for as long as the row may call arrived().
    std::vector<std::shared_ptr<Recording>> recordings;
};

// Takes a plain function, which is why the predicates below exist as free functions beside the
// members of Arrival.
int count(const std::vector<Arrival>& arrivals, bool (*match)(const Arrival&)) {
    return static_cast<int>(std::count_if(arrivals.begin(), arrivals.end(), match));
}
bool isData(const Arrival& arrival) { return arrival.isData(); }
bool isAnyState(const Arrival& arrival) {
    return arrival.kind == SensorEvent::Kind::stateChanged;
}
bool isReady(const Arrival& arrival) { return arrival.isState(SENSOR_STATE_READY); }
bool isInitializing(const Arrival& arrival) {
    return arrival.isState(SENSOR_STATE_INITIALIZING);
}

// Whether every data event came while the last state the client was told of was
// READY (and it had been told of one, unless it starts out ready).
bool dataOnlyWhenReady(const std::vector<Arrival>& arrivals, bool startsReady) {
    // Follows the client's view event by event. Starting from not ready, READY then data passes,
    // data then READY fails, and READY, INITIALIZING, data fails as well. A list without data
    // events passes, so the rows check first that there were some.
    bool ready = startsReady;
    for (const Arrival& arrival : arrivals) {
        if (arrival.kind == SensorEvent::Kind::stateChanged) {
            ready = arrival.state == SENSOR_STATE_READY;
        } else if (arrival.isData() && !ready) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------
// The rows.

const Rule rules[] = {
    // Identity and properties.
    {"CategoryIsLocation",
     "Set WPD_FUNCTIONAL_OBJECT_CATEGORY to SENSOR_CATEGORY_LOCATION.",
     "writing: Identifying the category; properties",
     "read the category property through the client",
     "VT_CLSID holding SENSOR_CATEGORY_LOCATION", Verdict::holds, nullptr,
     [](Rules& t) {
         // With no lines of its own the drive is just the filler, so the row sees the sensor
         // connected and streaming but without any fix.
         t.begin({});
         PropVariant value;
         t.readProperty(WPD_FUNCTIONAL_OBJECT_CATEGORY, value);
         // The variant's content is a union, so its type has to be settled, and the row ended if
         // it is wrong, before the GUID pointer is followed.
         ASSERT_EQ(value->vt, VT_CLSID);
         EXPECT_TRUE(IsEqualGUID(*value->puuid, SENSOR_CATEGORY_LOCATION));
     }},
    {"TypeIsGps",
     "Set SENSOR_PROPERTY_TYPE to one of the location sensor types.",
     "writing: Setting the location sensor type",
     "read the type property through the client",
     "VT_CLSID holding SENSOR_TYPE_LOCATION_GPS", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         PropVariant value;
         t.readProperty(SENSOR_PROPERTY_TYPE, value);
         ASSERT_EQ(value->vt, VT_CLSID);
         EXPECT_TRUE(IsEqualGUID(*value->puuid, SENSOR_TYPE_LOCATION_GPS));
     }},
    {"RequiredPropertiesSupported",
     "Support the required properties: category, type, state, persistent unique id, "
     "manufacturer, model, serial number, friendly name, minimum report interval, desired "
     "accuracy (and current report interval, see CurrentReportIntervalNotSupported).",
     "writing: Support the required properties",
     "list the supported properties and read each through the client",
     "each listed, each read with a value, none with an error", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         const std::vector<PROPERTYKEY> listed = t.supported(false);
         for (const PROPERTYKEY* key :
              {&WPD_FUNCTIONAL_OBJECT_CATEGORY, &SENSOR_PROPERTY_TYPE, &SENSOR_PROPERTY_STATE,
               &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, &SENSOR_PROPERTY_MANUFACTURER,
               &SENSOR_PROPERTY_MODEL, &SENSOR_PROPERTY_SERIAL_NUMBER,
               &SENSOR_PROPERTY_FRIENDLY_NAME, &SENSOR_PROPERTY_MIN_REPORT_INTERVAL,
               &SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY}) {
             SCOPED_TRACE(testing::Message() << "property id " << key->pid);
             EXPECT_TRUE(Rules::contains(listed, *key));
             PropVariant value;
             t.readProperty(*key, value);
             // The two checks tell apart two ways of having no value: VT_EMPTY when the answer did
             // not give the key a value, VT_ERROR when it gave an error in place of one.
             EXPECT_NE(value->vt, VT_EMPTY);
             EXPECT_NE(value->vt, VT_ERROR);
         }
     }},
    {"CurrentReportIntervalNotSupported",
     "SENSOR_PROPERTY_CURRENT_REPORT_INTERVAL is a required property, read/write; data "
     "reports no more often than the lowest interval asked for.",
     "writing: Support the required properties; properties; power: Tracking Report "
     "Intervals; dataevents",
     "list the supported properties; read the current report interval",
     "departure kept: not listed, read answers an error value", Verdict::departure,
     "the sensor has eleven read-only properties; the receiver's own rate sets the "
     "report rate",
     [](Rules& t) {
         t.begin({});
         // Like the other departures, this row fails as soon as the driver gains the property. Its
         // expected answer, its reason and its verdict then have to change together, because the
         // list printed at the end comes from the same row.
         EXPECT_FALSE(Rules::contains(t.supported(false), currentReportInterval));
         PropVariant value;
         t.readProperty(currentReportInterval, value);
         EXPECT_EQ(value->vt, VT_ERROR);
     }},
    {"StaticPropertyTypes",
     "Retrieve the read-only properties with their types: category, type and persistent "
     "unique id VT_CLSID, state and minimum report interval VT_UI4, manufacturer, model, "
     "serial number and friendly name VT_LPWSTR.",
     "static; properties",
     "read each property through the client and look at its VARTYPE",
     "each of the nine with its type and a value (no empty string, no null GUID)",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         const std::pair<const PROPERTYKEY*, VARTYPE> expected[] = {
             {&WPD_FUNCTIONAL_OBJECT_CATEGORY, VT_CLSID},
             {&SENSOR_PROPERTY_TYPE, VT_CLSID},
             {&SENSOR_PROPERTY_STATE, VT_UI4},
             {&SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, VT_CLSID},
             {&SENSOR_PROPERTY_MANUFACTURER, VT_LPWSTR},
             {&SENSOR_PROPERTY_MODEL, VT_LPWSTR},
             {&SENSOR_PROPERTY_SERIAL_NUMBER, VT_LPWSTR},
             {&SENSOR_PROPERTY_FRIENDLY_NAME, VT_LPWSTR},
             {&SENSOR_PROPERTY_MIN_REPORT_INTERVAL, VT_UI4},
         };
         // The type is asserted first, as it decides which member of the union may be read.
         // Strings then have to be present and not empty and GUIDs not null; for the two VT_UI4
         // values the type alone is checked, as 0 is a possible number.
         for (const auto& [key, type] : expected) {
             SCOPED_TRACE(testing::Message() << "property id " << key->pid);
             PropVariant value;
             t.readProperty(*key, value);
             ASSERT_EQ(value->vt, type);
             if (type == VT_LPWSTR) {
                 ASSERT_NE(value->pwszVal, nullptr);
                 EXPECT_GT(std::wcslen(value->pwszVal), 0u);
             } else if (type == VT_CLSID) {
                 ASSERT_NE(value->puuid, nullptr);
                 EXPECT_FALSE(IsEqualGUID(*value->puuid, GUID{}));
             }
         }
     }},
    {"ConnectionTypeNotSupported",
     "Retrieve SENSOR_PROPERTY_CONNECTION_TYPE (VT_UI4) among the read-only properties.",
     "static; properties",
     "list the supported properties; read the connection type",
     "departure kept: not listed, read answers an error value", Verdict::departure,
     "the sensor's eleven properties do not include the connection type",
     [](Rules& t) {
         t.begin({});
         EXPECT_FALSE(Rules::contains(t.supported(false), connectionType));
         PropVariant value;
         t.readProperty(connectionType, value);
         EXPECT_EQ(value->vt, VT_ERROR);
     }},
    {"StaticPropertiesDoNotChange",
     "Values of properties designated static must not change over time.",
     "properties",
     "read the static properties after enumeration, then again after a fix, a lost fix, "
     "sleep and wake",
     "every static value the same", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38), lostFix(38)});
         ComPtr<IPortableDeviceValuesCollection> sensors;
         ASSERT_EQ(t.client->sensor->supportedSensors(sensors), S_OK);
         // The state is left out because it is meant to change along this very path: to READY with
         // the fix, to INITIALIZING when it is lost, and again with the sleep.
         const PROPERTYKEY* const statics[] = {
             &WPD_FUNCTIONAL_OBJECT_CATEGORY, &SENSOR_PROPERTY_TYPE,
             &SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, &SENSOR_PROPERTY_MANUFACTURER,
             &SENSOR_PROPERTY_MODEL, &SENSOR_PROPERTY_SERIAL_NUMBER,
             &SENSOR_PROPERTY_FRIENDLY_NAME, &SENSOR_PROPERTY_MIN_REPORT_INTERVAL};
         std::vector<std::unique_ptr<PropVariant>> before;
         for (const PROPERTYKEY* key : statics) {
             // Each value is held through a pointer, so that it stays in place while the vector
             // grows.
             before.push_back(std::make_unique<PropVariant>());
             t.readProperty(*key, *before.back());
         }
         t.deliver(2);
         // Going to sleep stops the stream, which waits for the delivery thread. Were that thread
         // still held, it would be let go only after 10 seconds and TearDown would fail the row.
         t.freeRun();
         ASSERT_EQ(t.host->exitD0(PowerActionSleep), S_OK);
         ASSERT_EQ(t.host->enterD0(PowerActionSleep), S_OK);
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         for (std::size_t i = 0; i < std::size(statics); ++i) {
             SCOPED_TRACE(testing::Message() << "property id " << statics[i]->pid);
             PropVariant after;
             t.readProperty(*statics[i], after);
             // The first star follows the unique_ptr to the wrapper, the second gives the
             // PROPVARIANT inside it.
             const PROPVARIANT& was = **before[i];
             ASSERT_EQ(after->vt, was.vt);
             if (was.vt == VT_LPWSTR) {
                 EXPECT_EQ(std::wstring(after->pwszVal), std::wstring(was.pwszVal));
             } else if (was.vt == VT_CLSID) {
                 EXPECT_TRUE(IsEqualGUID(*after->puuid, *was.puuid));
             } else if (was.vt == VT_UI4) {
                 EXPECT_EQ(after->ulVal, was.ulVal);
             }
         }
     }},
    {"PersistentUniqueIdStaysAndIsUnique",
     "SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID: static, a GUID unique for each sensor, also "
     "across devices of the same model.",
     "properties; static",
     "read the id, restart the host for the same device and read it again; then start a "
     "host for a second device of the same model",
     "the same GUID after the restart, another for the other device", Verdict::holds,
     nullptr,
     [](Rules& t) {
         // Gives the id back through a parameter because the ASSERT macros only work in a function
         // returning void. Each call starts a host and ends it, so the second call reads the id
         // from a host that knows nothing of the first.
         const auto readId = [&t](GUID& id) {
             t.startDevice();
             std::shared_ptr<Recording> unused;
             Rules::Client& reader = t.recordedClient(unused);
             PropVariant value;
             t.readProperty(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, value, &reader);
             ASSERT_EQ(value->vt, VT_CLSID);
             id = *value->puuid;
             t.endHost();
         };
         GUID first{};
         GUID again{};
         readId(first);
         readId(again);
         EXPECT_TRUE(IsEqualGUID(first, again)) << "the id changed with a restart";
         // Without this check a driver that answered a null GUID both times would pass the
         // comparison above.
         EXPECT_FALSE(IsEqualGUID(first, GUID{}));
         // The next host serves another modem of the same model.
         GUID other{};
         // Everything but the instance id stays as the fixture sets it, so a difference in the
         // answer can only come from the device's identity. The host is started directly here,
         // since startHost() takes no options.
         standin::FrameworkHostOptions second = t.options();
         second.instanceId = L"USB\\VID_1234&PID_5678&MI_02\\6&9F8E7D&0&0002";
         ASSERT_EQ(standin::FrameworkHost::start(
                       std::wstring(drivertest::modulePath.begin(), drivertest::modulePath.end()),
                       torven::CLSID_TorvenLocationDriver, second, t.host),
                   S_OK);
         ASSERT_EQ(t.host->prepareHardware(), S_OK);
         std::shared_ptr<Recording> unused;
         Rules::Client& reader = t.recordedClient(unused);
         PropVariant value;
         t.readProperty(SENSOR_PROPERTY_PERSISTENT_UNIQUE_ID, value, &reader);
         ASSERT_EQ(value->vt, VT_CLSID);
         other = *value->puuid;
         EXPECT_FALSE(IsEqualGUID(first, other)) << "two devices share one id";
     }},
    {"ReadOnlyPropertiesRefuseWrites",
     "Properties are read-only unless noted: a client cannot change them.",
     "properties; invalid",
     "write the friendly name, the type and the state through the client, then read them",
     "each write answered with an error value, the answer S_FALSE, the values unchanged",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         PropVariant name;
         t.readProperty(SENSOR_PROPERTY_FRIENDLY_NAME, name);
         ComPtr<IPortableDeviceValues> writes = Rules::create<IPortableDeviceValues>(
             CLSID_PortableDeviceValues);
         ASSERT_EQ(writes->SetStringValue(SENSOR_PROPERTY_FRIENDLY_NAME, L"renamed"), S_OK);
         ASSERT_EQ(writes->SetGuidValue(SENSOR_PROPERTY_TYPE, GUID{}), S_OK);
         // READY is written while the sensor is in NO_DATA, so a write that got through would show
         // in the state read at the end; writing the present state would prove nothing.
         ASSERT_EQ(writes->SetUnsignedIntegerValue(SENSOR_PROPERTY_STATE, SENSOR_STATE_READY),
                   S_OK);
         ComPtr<IPortableDeviceValues> results;
         // S_FALSE says that the call itself worked but not for every key. What became of each
         // write is in results, one error value per key.
         EXPECT_EQ(t.client->sensor->setProperties(sensorId, writes.get(), results), S_FALSE);
         ASSERT_TRUE(results);
         for (const PROPERTYKEY* key :
              {&SENSOR_PROPERTY_FRIENDLY_NAME, &SENSOR_PROPERTY_TYPE, &SENSOR_PROPERTY_STATE}) {
             PropVariant result;
             ASSERT_EQ(results->GetValue(*key, result.put()), S_OK);
             EXPECT_EQ(result->vt, VT_ERROR);
         }
         PropVariant after;
         t.readProperty(SENSOR_PROPERTY_FRIENDLY_NAME, after);
         ASSERT_EQ(after->vt, VT_LPWSTR);
         EXPECT_EQ(std::wstring(after->pwszVal), std::wstring(name->pwszVal));
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_NO_DATA));
     }},
    {"InvalidPropertyAnsweredWithError",
     "Reading a property the sensor does not have is answered as an error, not a value.",
     "invalid",
     "read a made-up property of the sensor property set beside the model",
     "the made-up key has an error value, the model its value, the answer S_FALSE",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         const PROPERTYKEY madeUp = commonKey(4711);
         // Asking for both keys in one request shows that the unknown one does not cost the client
         // the answer to the known one.
         ComPtr<IPortableDeviceKeyCollection> asked = t.keys({SENSOR_PROPERTY_MODEL, madeUp});
         ComPtr<IPortableDeviceValues> answer;
         EXPECT_EQ(t.client->sensor->getProperties(sensorId, asked.get(), answer), S_FALSE);
         ASSERT_TRUE(answer);
         PropVariant model;
         PropVariant unknown;
         ASSERT_EQ(answer->GetValue(SENSOR_PROPERTY_MODEL, model.put()), S_OK);
         EXPECT_EQ(model->vt, VT_LPWSTR);
         ASSERT_EQ(answer->GetValue(madeUp, unknown.put()), S_OK);
         EXPECT_EQ(unknown->vt, VT_ERROR);
     }},
    {"SettablePropertiesNotSupported",
     "Support setting the read/write properties: current report interval, desired accuracy "
     "(settable, tracked per client), and the GNSS test properties clear assistance data "
     "and turn NMEA on or off.",
     "settable; power: Tracking Desired Accuracy; gnss: Requirements from Partners",
     "write each through the client, then read the desired accuracy",
     "departure kept: every write answered with an error value, desired accuracy stays 0",
     Verdict::departure,
     "the sensor has eleven read-only properties: it neither tracks a client's report "
     "interval or accuracy nor controls the receiver",
     [](Rules& t) {
         t.begin({});
         ComPtr<IPortableDeviceValues> writes = Rules::create<IPortableDeviceValues>(
             CLSID_PortableDeviceValues);
         // The desired accuracy is the one key here that the sensor lists among its supported
         // properties, so it is refused for being read-only, and it can be read back afterwards.
         const PROPERTYKEY settable[] = {currentReportInterval,
                                         SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY,
                                         clearAssistanceData, turnOnOffNmea};
         for (const PROPERTYKEY& key : settable) {
             ASSERT_EQ(writes->SetUnsignedIntegerValue(key, 1), S_OK);
         }
         ComPtr<IPortableDeviceValues> results;
         EXPECT_EQ(t.client->sensor->setProperties(sensorId, writes.get(), results), S_FALSE);
         ASSERT_TRUE(results);
         for (const PROPERTYKEY& key : settable) {
             SCOPED_TRACE(testing::Message() << "property id " << key.pid);
             PropVariant result;
             ASSERT_EQ(results->GetValue(key, result.put()), S_OK);
             EXPECT_EQ(result->vt, VT_ERROR);
         }
         PropVariant accuracy;
         t.readProperty(SENSOR_PROPERTY_LOCATION_DESIRED_ACCURACY, accuracy);
         ASSERT_EQ(accuracy->vt, VT_UI4);
         // The write above tried 1, so 0 shows that it had no effect.
         EXPECT_EQ(accuracy->ulVal, 0u);
         // The change sensitivity is not among the keys written above; the row only makes sure
         // that it is not offered.
         EXPECT_FALSE(Rules::contains(t.supported(false), changeSensitivity));
     }},

    // Data fields.
    {"LatLongFieldsSupported",
     "For a LatLong report support SENSOR_DATA_TYPE_LATITUDE_DEGREES, _LONGITUDE_DEGREES "
     "and _ERROR_RADIUS_METERS.",
     "writing: Identifying the supported data fields",
     "list the supported data fields through the client", "all three listed",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         const std::vector<PROPERTYKEY> listed = t.supported(true);
         EXPECT_TRUE(Rules::contains(listed, SENSOR_DATA_TYPE_LATITUDE_DEGREES));
         EXPECT_TRUE(Rules::contains(listed, SENSOR_DATA_TYPE_LONGITUDE_DEGREES));
         EXPECT_TRUE(Rules::contains(listed, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS));
     }},
    {"TimestampFieldSupported",
     "All drivers must support SENSOR_DATA_TYPE_TIMESTAMP as a required data field.",
     "fields",
     "list the supported data fields through the client", "the timestamp listed",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({});
         EXPECT_TRUE(Rules::contains(t.supported(true), SENSOR_DATA_TYPE_TIMESTAMP));
     }},
    {"GpsFieldTypesAsWindowsSeesThem",
     "GPS data fields with their types: latitude, longitude, error radius, ellipsoid and "
     "sea-level altitude VT_R8; satellites used, fix quality, fix type VT_I4; used PRNs "
     "VT_VECTOR|VT_UI1; the timestamp VT_FILETIME.",
     "static; fields",
     "a drive of every sentence kind, then the VARTYPE of each value in the data event the "
     "client received",
     "each field with its type", Verdict::holds, nullptr,
     [](Rules& t) {
         // The order of the lines matters. The standard sentences fill in their fields without
         // raising a report; the $PZXFI at the end raises it, and the event then carries what the
         // earlier lines left behind. Placed first, it would report before those fields had
         // values.
         t.begin({nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
                  nmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
                  nmeaSentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"),
                  nmeaSentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W"),
                  fix(38)});
         t.deliver(5);
         const std::vector<Arrival> seen = t.arrived();
         // Takes the first data event. There is one fix in the drive, so it is the report raised
         // after all five lines.
         const auto data = std::find_if(seen.begin(), seen.end(), isData);
         ASSERT_NE(data, seen.end()) << describe(seen);
         const std::pair<const PROPERTYKEY*, VARTYPE> expected[] = {
             {&SENSOR_DATA_TYPE_LATITUDE_DEGREES, VT_R8},
             {&SENSOR_DATA_TYPE_LONGITUDE_DEGREES, VT_R8},
             {&SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, VT_R8},
             {&SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, VT_R8},
             {&SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, VT_R8},
             {&SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, VT_I4},
             {&SENSOR_DATA_TYPE_FIX_QUALITY, VT_I4},
             {&SENSOR_DATA_TYPE_FIX_TYPE, VT_I4},
             {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, static_cast<VARTYPE>(VT_VECTOR | VT_UI1)},
             {&SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME},
         };
         for (const auto& [key, type] : expected) {
             EXPECT_EQ(data->typeOf(*key), type) << "data field id " << key->pid;
         }
     }},
    {"SingleFieldsAreSinglePrecision",
     "Speed, true and magnetic heading, position, horizontal and vertical dilution of "
     "precision are VT_R8.",
     "static (its data-field tables)",
     "the same drive; the VARTYPE of those six in the data event the client received",
     "departure kept: VT_R4", Verdict::departure,
     "the receiver gives them to a tenth at most; the data-field catalogue stores them "
     "single precision",
     [](Rules& t) {
         // The two sentences supply all six fields: 2.5, 1.3 and 2.1 are the position, horizontal
         // and vertical dilution, 054.7 and 034.4 the true and magnetic heading, 005.5 the speed
         // in knots. The fix then raises the event that carries them.
         t.begin({nmeaSentence("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
                  nmeaSentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), fix(38)});
         t.deliver(3);
         const std::vector<Arrival> seen = t.arrived();
         const auto data = std::find_if(seen.begin(), seen.end(), isData);
         ASSERT_NE(data, seen.end()) << describe(seen);
         for (const PROPERTYKEY* key :
              {&SENSOR_DATA_TYPE_SPEED_KNOTS, &SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES,
               &SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES,
               &SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION,
               &SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION,
               &SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION}) {
             EXPECT_EQ(data->typeOf(*key), VT_R4) << "data field id " << key->pid;
         }
     }},
    {"NmeaAndOtherGpsFieldsNotPublished",
     "GPS shall support SENSOR_DATA_TYPE_NMEA_SENTENCE (also asked for by the GNSS "
     "guidance), the ellipsoid altitude error and the satellites' signal-to-noise ratios.",
     "static; gnss: Sensor category, type, properties and data fields",
     "list the supported data fields through the client",
     "departure kept: none of the three listed", Verdict::departure,
     "the sensor publishes sixteen data fields; the NMEA text stays inside the driver",
     [](Rules& t) {
         t.begin({});
         const std::vector<PROPERTYKEY> listed = t.supported(true);
         EXPECT_FALSE(Rules::contains(listed, nmeaSentenceField));
         EXPECT_FALSE(Rules::contains(listed, altitudeEllipsoidError));
         EXPECT_FALSE(Rules::contains(listed, satellitesInViewSignalRatio));
     }},
    {"OnlyTheGpsTalkerIsRead",
     "A GNSS receiver (GPS used interchangeably with GNSS) is tested as such; a "
     "multi-constellation receiver talks as GN, GL or GA.",
     "gnss: introduction",
     "a $GNGGA with a position, then the same as $GPGGA; read the latitude after each",
     "departure kept: the GN sentence writes nothing, the GP one the latitude",
     Verdict::departure,
     "the parsers know the GP talker only; the receiver's fix comes in its own $PZXFI",
     [](Rules& t) {
         // Both sentences hold the same position and differ only in the talker, and the GN one has
         // to come first: after the GP sentence the latitude would already be there, and nobody
         // could tell whether GN had written it too.
         t.begin({nmeaSentence("GNGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
                  nmeaSentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")});
         t.deliver();
         PropVariant latitude;
         t.readDataField(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude);
         EXPECT_EQ(latitude->vt, VT_EMPTY);
         t.deliver();
         // No data event is involved: a GGA raises none, but the field it wrote can be read at
         // once.
         EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(38));
     }},

    // Providing data.
    {"DataBySyncRequestAndByEvent",
     "Provide data both through synchronous requests and by raising events.",
     "writing: Providing data",
     "a fix; compare the data event with OnGetDataFields through the client",
     "the same latitude, longitude, error radius and timestamp", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38)});
         t.deliver();
         const std::vector<Arrival> seen = t.arrived();
         const auto data = std::find_if(seen.begin(), seen.end(), isData);
         ASSERT_NE(data, seen.end()) << describe(seen);
         // The event is checked against the drive's own value, not only against the read. If both
         // came out wrong in the same way, comparing them with each other alone would not notice.
         EXPECT_EQ(data->real(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(38));
         EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(38));
         EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LONGITUDE_DEGREES),
                   data->real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES));
         EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 12.5);
         PropVariant time;
         t.readDataField(SENSOR_DATA_TYPE_TIMESTAMP, time);
         ASSERT_EQ(time->vt, VT_FILETIME);
         const ULONGLONG read = (static_cast<ULONGLONG>(time->filetime.dwHighDateTime) << 32) |
                                time->filetime.dwLowDateTime;
         // The stamp of the read has to be that of the report, not the time of asking. An event
         // without a timestamp gives nullopt, which equals no value, so it fails here as well.
         EXPECT_EQ(std::optional<ULONGLONG>(read), data->fileTime(SENSOR_DATA_TYPE_TIMESTAMP));
     }},
    {"CachedReportWhenNothingNew",
     "Keep the most recent report; when no new data is there, return it, without updating "
     "the timestamp.",
     "writing: Providing data",
     "a fix, then two reads with nothing new in between",
     "both reads the report's values and timestamp", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38)});
         t.deliver();
         // All three fields are asked for in one request, so the values and the timestamp compared
         // below come from a single answer.
         ComPtr<IPortableDeviceKeyCollection> asked =
             t.keys({SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_ERROR_RADIUS_METERS,
                     SENSOR_DATA_TYPE_TIMESTAMP});
         ComPtr<IPortableDeviceValues> first;
         ComPtr<IPortableDeviceValues> second;
         ASSERT_EQ(t.client->sensor->getDataFields(sensorId, asked.get(), first), S_OK);
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         ASSERT_EQ(t.client->sensor->getDataFields(sensorId, asked.get(), second), S_OK);
         PropVariant timeA;
         PropVariant timeB;
         ASSERT_EQ(first->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, timeA.put()), S_OK);
         ASSERT_EQ(second->GetValue(SENSOR_DATA_TYPE_TIMESTAMP, timeB.put()), S_OK);
         ASSERT_EQ(timeA->vt, VT_FILETIME);
         ASSERT_EQ(timeB->vt, VT_FILETIME);
         // FILETIME is two 32-bit halves with no padding between them, so comparing the bytes
         // compares the time.
         EXPECT_EQ(std::memcmp(&timeA->filetime, &timeB->filetime, sizeof(FILETIME)), 0);
         PropVariant latitude;
         ASSERT_EQ(second->GetValue(SENSOR_DATA_TYPE_LATITUDE_DEGREES, latitude.put()), S_OK);
         ASSERT_EQ(latitude->vt, VT_R8);
         EXPECT_EQ(latitude->dblVal, latitudeOf(38));
     }},
    {"DataFieldsReadBeforeAnyFix",
     "Every value set OnGetDataFields returns contains a time stamp; a sensor with no data "
     "to report answers HRESULT_FROM_WIN32(ERROR_NO_DATA) with every field VT_EMPTY.",
     "fields: ISensorDriver::OnGetDataFields",
     "read the latitude and the timestamp through the client before any sentence came",
     "departure kept: S_OK, both VT_EMPTY", Verdict::departure,
     "a data field that no sentence has supplied is answered empty, the timestamp like the "
     "others, and the read succeeds; the sensor's state property says that no data is there",
     [](Rules& t) {
         t.begin({});
         ComPtr<IPortableDeviceKeyCollection> asked =
             t.keys({SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_TIMESTAMP});
         ComPtr<IPortableDeviceValues> answer;
         // S_OK is the point of the departure: the client learns that there is no data from the
         // empty values and the state property, not from the result of the call.
         ASSERT_EQ(t.client->sensor->getDataFields(sensorId, asked.get(), answer), S_OK);
         ASSERT_TRUE(answer);
         for (const PROPERTYKEY& key :
              {SENSOR_DATA_TYPE_LATITUDE_DEGREES, SENSOR_DATA_TYPE_TIMESTAMP}) {
             PropVariant value;
             ASSERT_EQ(answer->GetValue(key, value.put()), S_OK);
             EXPECT_EQ(value->vt, VT_EMPTY);
         }
     }},
    {"OtherSentencesRewriteTheCachedReport",
     "A read with no new report returns the cached report unchanged.",
     "writing: Providing data",
     "a fix is reported, then a GGA with another position and time; read the latitude and "
     "the timestamp",
     "departure kept: the read shows the GGA's latitude and time, no data event follows",
     Verdict::departure,
     "GGA, RMC and GLL write the position and time fields as they come; only the "
     "proprietary fix raises a report",
     [](Rules& t) {
         // Both the time and the place differ: 12:35:19 at 7.038 minutes against 12:36:00 at
         // 7.500. The latitude read at the end therefore has to be 48 + 7.5/60 = 48.125.
         t.begin({fix(38),
                  nmeaSentence("GPGGA,123600,4807.500,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")});
         t.deliver();
         // Taking the fix's events here empties the recording, so the count after the second line
         // sees only what the GGA caused.
         std::vector<Arrival> seen = t.arrived();
         const auto data = std::find_if(seen.begin(), seen.end(), isData);
         ASSERT_NE(data, seen.end()) << describe(seen);
         const std::optional<ULONGLONG> reported = data->fileTime(SENSOR_DATA_TYPE_TIMESTAMP);
         t.deliver();
         EXPECT_EQ(count(t.arrived(), isData), 0);
         EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(500));
         PropVariant time;
         t.readDataField(SENSOR_DATA_TYPE_TIMESTAMP, time);
         ASSERT_EQ(time->vt, VT_FILETIME);
         const ULONGLONG read = (static_cast<ULONGLONG>(time->filetime.dwHighDateTime) << 32) |
                                time->filetime.dwLowDateTime;
         EXPECT_NE(std::optional<ULONGLONG>(read), reported);
     }},
    {"NoLatitudeOrLongitudeOutOfRange",
     "Do not provide latitude or longitude outside the range of real-world latitudes and "
     "longitudes.",
     "writing: Providing data",
     "while READY: $PZXFI with latitude 95, longitude 191, or 67 minutes; a GGA, RMC and "
     "GLL with latitude 95; after each, the events and a read",
     "no data event; the fix counts as lost (INITIALIZING); the fields read keep a real "
     "position",
     Verdict::holds, nullptr,
     [](Rules& t) {
         // Each line has a single impossible field and is otherwise complete, so it can be refused
         // for that field only. The last is the subtle one: 67.040 minutes would convert to about
         // 49.117 degrees, well within range, and has to be refused for the minutes themselves.
         const std::string impossible[] = {
             fixText("123520.00", "9500.000", "N", "01131.000", "E", "12.5"),
             fixText("123521.00", "4807.038", "N", "19100.000", "E", "12.5"),
             fixText("123522.00", "4867.040", "N", "01131.000", "E", "12.5"),
         };
         const std::string others[] = {
             nmeaSentence("GPGGA,123523,9500.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
             nmeaSentence("GPRMC,123524,A,9100.000,S,19100.000,W,022.4,084.4,230394,003.1,W"),
             nmeaSentence("GPGLL,4867.040,N,01131.000,E,123525,A"),
         };
         std::vector<std::string> drive;
         // A good fix goes before each bad one, as the sensor has to be READY again to lose its
         // fix. The drive is fix 100, bad, 101, bad, 102, bad, 103 and then the three standard
         // sentences, ten lines in all. The counter stops at 103, the position that the last loop
         // expects to find unchanged.
         int thousandths = 100;
         for (const std::string& line : impossible) {
             drive.push_back(fix(thousandths++));
             drive.push_back(line);
         }
         drive.push_back(fix(thousandths));
         for (const std::string& line : others) {
             drive.push_back(line);
         }
         t.begin(drive);
         for (const std::string& line : impossible) {
             SCOPED_TRACE(line);
             t.deliver();
             // Also empties the recording, so the events looked at next belong to the impossible
             // line alone.
             ASSERT_EQ(count(t.arrived(), isReady), 1);
             t.deliver();
             const std::vector<Arrival> seen = t.arrived();
             EXPECT_EQ(count(seen, isData), 0) << describe(seen);
             EXPECT_EQ(count(seen, isInitializing), 1) << describe(seen);
             const double latitude = t.realField(SENSOR_DATA_TYPE_LATITUDE_DEGREES);
             const double longitude = t.realField(SENSOR_DATA_TYPE_LONGITUDE_DEGREES);
             // A field that lost its value reads as NaN, which fails both comparisons, so the row
             // demands a real position and not merely no wrong one.
             EXPECT_TRUE(latitude >= -90 && latitude <= 90) << latitude;
             EXPECT_TRUE(longitude >= -180 && longitude <= 180) << longitude;
         }
         t.deliver();
         ASSERT_EQ(count(t.arrived(), isReady), 1);
         for (const std::string& line : others) {
             SCOPED_TRACE(line);
             t.deliver();
             EXPECT_EQ(count(t.arrived(), isData), 0);
             // These sentences write their fields without touching the state, so the test is that
             // the last good fix, 48 + 7.103/60 degrees, is still there after each of them.
             EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(thousandths));
             EXPECT_EQ(t.realField(SENSOR_DATA_TYPE_LONGITUDE_DEGREES), longitudeDegrees);
         }
     }},
    {"NoErrorRadiusOfZeroOrLess",
     "Do not report an error radius that is zero or less.",
     "writing: Providing data; gnss: State transitions (READY only with a valid error "
     "radius)",
     "while READY: $PZXFI with error radius 0, -5 or nan; from NO_DATA the same",
     "no data event; INITIALIZING from READY, no READY from NO_DATA; the radius read stays "
     "above zero",
     Verdict::holds, nullptr,
     [](Rules& t) {
         // "nan" is not covered by a plain test for zero or less: every comparison with NaN is
         // false, so a check written that way would let it through.
         const std::string radii[] = {"0.0", "-5.0", "nan"};
         // The first line tries a zero radius before any fix, from NO_DATA. After it come pairs:
         // 300 good, 301 with 0.0, 302 good, 303 with -5.0, 304 good, 305 with nan.
         std::vector<std::string> drive{fix(200, "0.0")};
         int thousandths = 300;
         for (const std::string& radius : radii) {
             drive.push_back(fix(thousandths++));
             drive.push_back(fix(thousandths++, radius));
         }
         t.begin(drive);
         t.deliver();
         std::vector<Arrival> seen = t.arrived();
         // No event of any kind is allowed here, not even a state change, since the sensor has not
         // left NO_DATA.
         EXPECT_TRUE(seen.empty()) << "from NO_DATA: " << describe(seen);
         for (const std::string& radius : radii) {
             SCOPED_TRACE("error radius " + radius);
             t.deliver();
             ASSERT_EQ(count(t.arrived(), isReady), 1);
             t.deliver();
             seen = t.arrived();
             EXPECT_EQ(count(seen, isData), 0) << describe(seen);
             EXPECT_EQ(count(seen, isInitializing), 1) << describe(seen);
             EXPECT_GT(t.realField(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 0.0);
         }
     }},
    {"NoTimestampOf1601",
     "Raise a data-updated event only if the data is up to date and accurate; every "
     "report carries its time.",
     "writing: Raising data-updated and state-changed events; fields",
     "fixes whose time of day is impossible (hour 24 or 25, minute 60, second 61), the "
     "first of them the session's first time; the timestamp of each data event and read",
     "never FILETIME 0 (1601); the first report stamped with the time of its post",
     Verdict::holds, nullptr,
     [](Rules& t) {
         // In order: hour 25, hour 24, minute 60, second 61. The first is also the first time the
         // session sees, so there is no earlier valid time the driver could use in its place.
         const std::string times[] = {"250000.00", "240000.00", "126000.00", "123561.00"};
         std::vector<std::string> drive;
         int thousandths = 400;
         for (const std::string& time : times) {
             // A new position for each line, because a fix equal to the one before it raises no
             // data event and there would be no timestamp to look at.
             drive.push_back(fix(thousandths++, "12.5", time));
         }
         t.begin(drive);
         bool first = true;
         for (const std::string& time : times) {
             SCOPED_TRACE("time " + time);
             // The two readings of the clock enclose the delivery and the wait for idle, so a
             // report stamped when it was posted has to lie between them.
             const ULONGLONG before = Rules::now();
             t.deliver();
             const ULONGLONG after = Rules::now();
             const std::vector<Arrival> seen = t.arrived();
             const auto data = std::find_if(seen.begin(), seen.end(), isData);
             ASSERT_NE(data, seen.end()) << describe(seen);
             const std::optional<ULONGLONG> stamp = data->fileTime(SENSOR_DATA_TYPE_TIMESTAMP);
             ASSERT_TRUE(stamp.has_value());
             EXPECT_NE(*stamp, 0u);
             // Only the first report is held to the clock. For the later ones the row asks no more
             // than a time other than 0.
             if (first) {
                 EXPECT_GE(*stamp, before);
                 EXPECT_LE(*stamp, after);
             }
             PropVariant read;
             t.readDataField(SENSOR_DATA_TYPE_TIMESTAMP, read);
             // An empty value is accepted here; only a FILETIME with both halves 0, which an
             // application would show as a date in 1601, fails.
             EXPECT_FALSE(read->vt == VT_FILETIME && read->filetime.dwHighDateTime == 0 &&
                          read->filetime.dwLowDateTime == 0)
                 << "a read shows 1601-01-01";
             first = false;
         }
     }},
    {"NoDataWithoutLatitudeAndLongitude",
     "A device should not report data if it does not have latitude and longitude.",
     "gnss: State transitions",
     "a GGA and an RMC without a position, and a $PZXFI without latitude, from NO_DATA",
     "no event at all, the state NO_DATA", Verdict::holds, nullptr,
     [](Rules& t) {
         // Three ways of having no position: a GGA with empty fields and quality 0, an RMC marked
         // V with its fields empty, and a proprietary fix that has everything but the latitude.
         t.begin({nmeaSentence("GPGGA,123519,,,,,0,00,,,M,,M,,"),
                  nmeaSentence("GPRMC,123519,V,,,,,,,230394,,"),
                  fixText("123519.00", "", "", "01131.000", "E", "12.5")});
         t.deliver(3);
         const std::vector<Arrival> seen = t.arrived();
         EXPECT_TRUE(seen.empty()) << describe(seen);
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_NO_DATA));
     }},
    {"EveryReportCarriesTheRequiredFields",
     "Always include all the required data fields when a LatLong report is sent through "
     "an event; do not provide incomplete data reports.",
     "writing: Raising data-updated and state-changed events",
     "three fixes; every data event the client received",
     "latitude, longitude and error radius VT_R8, the timestamp VT_FILETIME, in each",
     Verdict::holds, nullptr,
     [](Rules& t) {
         // The fixes differ in latitude so that each raises its own event, and the VTG raises
         // none: four lines, three reports.
         t.begin({nmeaSentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"), fix(38), fix(40),
                  fix(42)});
         t.deliver(4);
         const std::vector<Arrival> seen = t.arrived();
         ASSERT_EQ(count(seen, isData), 3) << describe(seen);
         for (const Arrival& arrival : seen) {
             if (!arrival.isData()) {
                 continue;
             }
             EXPECT_EQ(arrival.typeOf(SENSOR_DATA_TYPE_LATITUDE_DEGREES), VT_R8);
             EXPECT_EQ(arrival.typeOf(SENSOR_DATA_TYPE_LONGITUDE_DEGREES), VT_R8);
             EXPECT_EQ(arrival.typeOf(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), VT_R8);
             EXPECT_EQ(arrival.typeOf(SENSOR_DATA_TYPE_TIMESTAMP), VT_FILETIME);
             EXPECT_TRUE(IsEqualGUID(arrival.eventId, SENSOR_EVENT_DATA_UPDATED));
         }
     }},
    {"NoDataEventTwice",
     "Do not raise a data-updated event twice: never from cached data.",
     "writing: Raising data-updated and state-changed events",
     "the same fix three times", "one data event", Verdict::holds, nullptr,
     [](Rules& t) {
         // The three lines are identical down to the time, and nothing comes between them. With a
         // lost fix in between, the same position is reported again, as
         // InitializingWhenTheFixIsLost shows.
         t.begin({fix(38), fix(38), fix(38)});
         t.deliver(3);
         const std::vector<Arrival> seen = t.arrived();
         EXPECT_EQ(count(seen, isData), 1) << describe(seen);
     }},
    {"DataEventWhenAccuracyChanges",
     "Always raise a data-updated event when the sensor accuracy changes.",
     "writing: Raising data-updated and state-changed events",
     "a fix, then the same position with another error radius",
     "a second data event carrying the new radius", Verdict::holds, nullptr,
     [](Rules& t) {
         // Position and time stay the same, so the change of radius from 12.5 to 4.2 is the only
         // thing that can bring about the second event.
         t.begin({fix(38, "12.5"), fix(38, "4.2")});
         t.deliver(2);
         const std::vector<Arrival> seen = t.arrived();
         ASSERT_EQ(count(seen, isData), 2) << describe(seen);
         // Searched from the end, as the first report still carries the old radius.
         const auto last = std::find_if(seen.rbegin(), seen.rend(), isData);
         EXPECT_EQ(last->real(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS), 4.2);
     }},

    // State.
    {"StartsInNoData",
     "Always start in SENSOR_STATE_INITIALIZING (a GPS sensor must start in it before its "
     "first fix).",
     "writing: Managing state transitions; gnss: State transitions",
     "read the state property of a freshly prepared sensor",
     "departure kept: SENSOR_STATE_NO_DATA", Verdict::departure,
     "until its first fix the sensor reports NO_DATA, the state the same page's table "
     "gives a provider that is available but has no location data; Microsoft's pages do "
     "not agree on the state to start in",
     [](Rules& t) {
         t.begin({});
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_NO_DATA));
     }},
    {"NoStateEventAtStartup",
     "Do not raise a state-changed event at startup.",
     "writing: Managing state transitions",
     "prepare, connect and subscribe, a line without a fix",
     "no state-changed event", Verdict::holds, nullptr,
     [](Rules& t) {
         // A sentence that says there is no fix: mode 1 and no satellites. The sensor has taken in
         // a line, yet has no reason to leave the state it started in.
         t.begin({nmeaSentence("GPGSA,A,1,,,,,,,,,,,,,,,")});
         t.deliver();
         const std::vector<Arrival> seen = t.arrived();
         EXPECT_EQ(count(seen, isAnyState), 0) << describe(seen);
     }},
    {"ReadyWhenDataIsAvailable",
     "Transition from INITIALIZING (here NO_DATA) to SENSOR_STATE_READY when data is "
     "available, and raise a state-changed event when the state changes.",
     "writing: Managing state transitions",
     "the first complete fix", "a state-changed event to READY; the property READY",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38)});
         t.deliver();
         const std::vector<Arrival> seen = t.arrived();
         EXPECT_EQ(count(seen, isReady), 1) << describe(seen);
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_READY));
     }},
    {"InitializingWhenTheFixIsLost",
     "Go back to SENSOR_STATE_INITIALIZING when there is no current data; back to READY "
     "when the fix is reacquired.",
     "writing: Managing state transitions; gnss: State transitions",
     "a fix, the fix without its error radius, a fix again",
     "READY, then INITIALIZING, then READY with a data event", Verdict::holds, nullptr,
     [](Rules& t) {
         // The third line equals the first and a data event is still expected: the lost fix
         // between them makes the same position news again.
         t.begin({fix(38), lostFix(38), fix(38)});
         t.deliver();
         ASSERT_EQ(count(t.arrived(), isReady), 1);
         t.deliver();
         std::vector<Arrival> seen = t.arrived();
         EXPECT_EQ(count(seen, isInitializing), 1) << describe(seen);
         EXPECT_EQ(count(seen, isData), 0) << describe(seen);
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_INITIALIZING));
         t.deliver();
         seen = t.arrived();
         EXPECT_EQ(count(seen, isReady), 1) << describe(seen);
         EXPECT_EQ(count(seen, isData), 1) << describe(seen);
     }},
    {"StateChangeBeforeFirstData",
     "Raise events in order: first establish that data is available, then raise a "
     "state-changed event, finally the data-updated event. The Location API does not use "
     "data from a sensor in SENSOR_STATE_NO_DATA.",
     "writing: Managing state transitions",
     "the first fix of a session, in 40 sessions, the stream running freely",
     "in each, READY arrives before the first data event", Verdict::holds, nullptr,
     [](Rules& t) {
         // This row does not use the lockstep. Holding the stream after each line would give the
         // events time to sort themselves out, and the order is to be seen here with lines
         // following each other at full speed, over enough sessions for a rare wrong order to
         // show.
         t.useDrive({filler, fix(38), fix(40)});
         int early = 0;
         std::string firstEarly;
         // A fatal failure inside startDevice() returns only from that function, so the loop looks
         // for it before starting another session.
         for (int run = 0; run < 40 && !testing::Test::HasFatalFailure(); ++run) {
             SCOPED_TRACE(testing::Message() << "session " << run);
             t.startDevice();
             std::shared_ptr<Recording> log;
             Rules::Client& client = t.recordedClient(log);
             // The first line is held until the client has subscribed.
             t.closeGate();
             ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
             ASSERT_EQ(client.sensor->subscribe(sensorId), S_OK);
             t.openGate();
             // The last fix's data ends the session, alone or with the first one's.
             const auto lastFix = [](const Arrival& arrival) {
                 return arrival.isData() &&
                        arrival.real(SENSOR_DATA_TYPE_LATITUDE_DEGREES) == latitudeOf(40);
             };
             std::vector<Arrival> seen;
             // Collects until the last fix has arrived. Each round waits for idle, takes what came
             // and sleeps a millisecond if the fix is still missing; 5000 rounds bound the wait,
             // so a stream that never delivers ends the loop and fails the checks below.
             for (int wait = 0; wait < 5000 && std::none_of(seen.begin(), seen.end(), lastFix);
                  ++wait) {
                 ASSERT_TRUE(standin::waitUntilIdle(10000));
                 std::vector<Arrival> more = log->take();
                 std::move(more.begin(), more.end(), std::back_inserter(seen));
                 if (std::none_of(seen.begin(), seen.end(), lastFix)) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 }
             }
             // At least one and not two, because both fixes may reach the client in a single
             // report when the second comes before the first has been posted.
             ASSERT_GE(count(seen, isData), 1) << describe(seen);
             if (!dataOnlyWhenReady(seen, false)) {
                 ++early;
                 // Keeps the sequence of the first session that went wrong, while the number of
                 // such sessions is counted beside it.
                 firstEarly = firstEarly.empty() ? describe(seen) : firstEarly;
             }
             t.endHost();
         }
         EXPECT_EQ(early, 0) << "sessions of 40 whose first data report came before READY, "
                             << "the first: " << firstEarly;
     }},
    {"StateChangeBeforeDataOnReacquire",
     "Raise events in order: state-changed before data-updated, for every transition to "
     "READY.",
     "writing: Managing state transitions",
     "a fix, a lost fix, a fix again, one line at a time",
     "each READY arrives before the data event of its fix", Verdict::holds, nullptr,
     [](Rules& t) {
         // The order wanted is READY, data, INITIALIZING, READY, data. The counts are checked
         // before the order, because a list with no data events would satisfy dataOnlyWhenReady.
         t.begin({fix(38), lostFix(38), fix(40)});
         t.deliver(3);
         const std::vector<Arrival> seen = t.arrived();
         ASSERT_EQ(count(seen, isReady), 2) << describe(seen);
         ASSERT_EQ(count(seen, isData), 2) << describe(seen);
         EXPECT_TRUE(dataOnlyWhenReady(seen, false))
             << "a data report came before its state change to READY: " << describe(seen);
     }},
    {"StatePropertyFollowsTheEvents",
     "SENSOR_PROPERTY_STATE: to update it, raise a state-changed event.",
     "properties",
     "a fix, a lost fix, a fix; after each, the state event and the property",
     "the property reads the state of the last event", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38), lostFix(38), fix(38)});
         for (int line = 0; line < 3; ++line) {
             t.deliver();
             const std::vector<Arrival> seen = t.arrived();
             // The last state event of the line is the one that counts, should a line cause
             // several; with none at all the row ends here.
             const auto last = std::find_if(seen.rbegin(), seen.rend(), isAnyState);
             ASSERT_NE(last, seen.rend()) << describe(seen);
             EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(last->state));
         }
     }},
    {"SleepAndWake",
     "Put to sleep with active clients and woken: the device tries to acquire a fix in "
     "SENSOR_STATE_INITIALIZING, then READY again with its fix.",
     "gnss: Power management tests, Connected Standby",
     "a fix, sleep, wake, the stream running freely",
     "READY, INITIALIZING at sleep, READY after the wake", Verdict::holds, nullptr,
     [](Rules& t) {
         t.begin({fix(38)});
         t.deliver();
         ASSERT_EQ(count(t.arrived(), isReady), 1);
         // Needed before the sleep, which stops the stream. It also lets the lines after the wake
         // run without permits, which is why the rest of the row polls and does not call
         // deliver().
         t.freeRun();
         ASSERT_EQ(t.host->exitD0(PowerActionSleep), S_OK);
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         std::vector<Arrival> seen = t.arrived();
         EXPECT_EQ(count(seen, isInitializing), 1) << describe(seen);
         EXPECT_EQ(count(seen, isData), 0) << describe(seen);
         ASSERT_EQ(t.host->enterD0(PowerActionSleep), S_OK);
         // The drive's only fix was delivered before the sleep, so the row waits for the sensor to
         // get it again from the stream after the wake. The events are added to those of the
         // sleep, and the wait ends as soon as READY is among them.
         for (int wait = 0; wait < 2000 && count(seen, isReady) == 0; ++wait) {
             ASSERT_TRUE(standin::waitUntilIdle(10000));
             std::vector<Arrival> more = t.arrived();
             std::move(more.begin(), more.end(), std::back_inserter(seen));
             if (count(seen, isReady) == 0) {
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
         }
         EXPECT_EQ(count(seen, isReady), 1) << describe(seen);
     }},

    // Events.
    {"StateByPostStateChangeDataByPostEvent",
     "Raise state changes with ISensorClassExtension::PostStateChange, data with PostEvent; "
     "never IWDFDevice::PostEvent for sensor events.",
     "writing: Raising data-updated and state-changed events; events",
     "a fix, a lost fix, a fix; every event the client received, and the framework calls",
     "state changes arrive as state changes, data as SENSOR_EVENT_DATA_UPDATED, nothing "
     "else; IWDFDevice::PostEvent never called",
     Verdict::holds, nullptr,
     [](Rules& t) {
         // Earlier tests in the same process may have left calls in the list, so it is emptied
         // before the device starts.
         standin::clearUnexpectedFrameworkCalls();
         t.begin({fix(38), lostFix(38), fix(40)});
         t.deliver(3);
         const std::vector<Arrival> seen = t.arrived();
         // One for each line: READY, INITIALIZING and READY again.
         EXPECT_EQ(count(seen, isAnyState), 3) << describe(seen);
         for (const Arrival& arrival : seen) {
             EXPECT_NE(arrival.kind, SensorEvent::Kind::other) << describe(seen);
             if (arrival.isData()) {
                 EXPECT_TRUE(IsEqualGUID(arrival.eventId, SENSOR_EVENT_DATA_UPDATED));
                 EXPECT_EQ(arrival.typeOf(SENSOR_EVENT_PARAMETER_EVENT_ID), VT_CLSID);
             }
         }
         const std::vector<std::string> calls = standin::unexpectedFrameworkCalls();
         EXPECT_EQ(std::count(calls.begin(), calls.end(), "IWDFDevice::PostEvent"), 0);
     }},
    {"EventsOnlyWithASubscriber",
     "Raise events only if at least one client application has asked for event "
     "notifications.",
     "events: Managing Sensor Driver Events",
     "a connected client that has not subscribed, two fixes; then it subscribes, a third "
     "fix; the driver's posts counted by its trace",
     "no post before the subscription, one after", Verdict::holds, nullptr,
     [](Rules& t) {
         // Connected but not subscribed: the connection starts the stream, so the fixes do come
         // through, and only the missing subscription can keep the driver from posting.
         t.begin({fix(38), fix(40), fix(42)}, false);
         t.startTracing();
         t.deliver(2);
         // Counted in the trace and not in the recording, because a client that has not subscribed
         // might receive nothing even if the driver did post.
         EXPECT_EQ(Rules::dataPosts(), 0);
         ASSERT_EQ(t.client->sensor->subscribe(sensorId), S_OK);
         t.deliver();
         // Exactly one: subscribing must not bring out the two earlier fixes as reports of their
         // own.
         EXPECT_EQ(Rules::dataPosts(), 1);
         EXPECT_EQ(count(t.arrived(), isData), 1);
     }},

    // Power.
    {"StreamOnlyWhileClientsAreConnected",
     "With no connected client enter the lowest power state; when a client connects, "
     "leave it and acquire data.",
     "power: Tracking the Number of Connected Clients and Radio State",
     "count the receiver's deliveries before any client, then connect, disconnect and "
     "connect again",
     "nothing delivered before the first connection; the stream stopped at the last "
     "disconnection and started anew for the next client",
     Verdict::holds, nullptr,
     [](Rules& t) {
         t.useDrive({filler, fix(38)});
         // Opened before the hook is set, so the lockstep holds nothing in this row and only
         // counts the lines.
         t.freeRun();
         t.holdDeliveries();
         t.startDevice();
         std::shared_ptr<Recording> log;
         Rules::Client& client = t.recordedClient(log);
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         EXPECT_EQ(t.lockstep.deliveredSoFar(), 0u) << "the receiver ran without a client";
         ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
         // Two lines are the whole drive, the filler and the fix, so the stream has run through
         // once before the client disconnects.
         ASSERT_TRUE(t.lockstep.awaitDelivered(2));
         ASSERT_EQ(client.sensor->disconnect(sensorId), S_OK);
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         ASSERT_EQ(client.sensor->connect(sensorId), S_OK);
         // The count goes on from the first run, so 4 means that both lines were delivered a
         // second time.
         EXPECT_TRUE(t.lockstep.awaitDelivered(4)) << "the stream did not start again";
     }},
    {"StreamSurvivesACancelledRemoval",
     "When a client is connected the sensor leaves its low-power state and acquires "
     "data; a removal Windows cancels (a vetoed disable) leaves the device started, and "
     "its clients with it.",
     "power: Tracking the Number of Connected Clients and Radio State",
     "a fix reaches the subscribed client; query-remove, Windows cancels it; a new fix",
     "the new fix reaches the client still connected, in a READY sensor", Verdict::holds,
     nullptr,
     [](Rules& t) {
         t.begin({fix(38), fix(40)});
         t.deliver();
         ASSERT_EQ(count(t.arrived(), isData), 1);
         // There is no freeRun() before this on purpose of the check: the line is still held, so a
         // driver that stopped its stream for the query would wait for the held thread and fail in
         // TearDown through overheld().
         ASSERT_EQ(t.host->queryRemove(), S_OK);
         t.host->cancelQueryRemove();
         ASSERT_TRUE(standin::waitUntilIdle(10000));
         t.deliver();
         const std::vector<Arrival> seen = t.arrived();
         // A new position, so the report cannot be the one seen before the query.
         const auto data = std::find_if(seen.begin(), seen.end(), isData);
         ASSERT_NE(data, seen.end()) << "the client gets nothing more: " << describe(seen);
         EXPECT_EQ(data->real(SENSOR_DATA_TYPE_LATITUDE_DEGREES), latitudeOf(40));
         EXPECT_EQ(t.stateProperty(), static_cast<ULONG>(SENSOR_STATE_READY));
     }},
};

TEST_P(Rules, Row) {
    const Rule& rule = GetParam();
    // Printed for passing rows too, so that the log of a run reads as the list of rules with what
    // was done for each.
    std::cout << "[ rule     ] " << rule.rule << "\n[ page     ] " << rule.page
              << "\n[ check    ] " << rule.check << "\n[ expected ] " << rule.expected << "\n";
    // Adds the rule and its page to every failure in the row, also to those reported from the
    // fixture's helpers.
    SCOPED_TRACE(std::string("rule: ") + rule.rule + " (" + rule.page + ")");
    rule.run(*this);
}

// Names each test after its row, so a single one can be picked with a filter such as
// LocationSensor/Rules.Row/TypeIsGps. A new row in the table needs no other registration.
INSTANTIATE_TEST_SUITE_P(LocationSensor, Rules, testing::ValuesIn(rules),
                         [](const testing::TestParamInfo<Rule>& row) {
                             return std::string(row.param.name);
                         });

// The departures, at the end of every run of the program, whatever ran.
class DepartureList : public testing::EmptyTestEventListener {
    void OnTestProgramEnd(const testing::UnitTest&) override {
        std::cout << "\nRules of Microsoft's that this driver departs from by design:\n";
        // Goes through the table and not through the results, so the list is complete even when a
        // filter ran a single row or when a departure's row failed.
        for (const Rule& rule : rules) {
            if (rule.verdict == Verdict::departure) {
                std::cout << "  - " << rule.name << ": " << rule.rule << " [" << rule.page
                          << "]\n      kept: " << rule.kept << "\n";
            }
        }
        std::cout.flush();
    }
};

// The variable exists for its initializer, which runs before main and so adds the listener without
// a main of its own. GoogleTest takes over the ownership of an appended listener and deletes it,
// hence the bare new.
const bool listed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new DepartureList);
    return true;
}();

}  // namespace
}  // namespace rulestest
