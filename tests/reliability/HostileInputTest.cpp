// Hostile text through the hosted driver: each case is a capture file the stand-in
// position library replays to a freshly prepared sensor, cut as the case says, and
// the sixteen data fields a client then reads must be exactly the ones given.
//
// Every case starts from an empty store, so a field the case does not name must
// still be empty. A replay is over once the library has made as many deliveries
// as its own chunker cuts the file into; the delivery hook counts them.
#include "DriverHostFixture.h"
#include "FieldText.h"
#include "NmeaText.h"

#include "positionlib/Chunking.h"

#include <standin/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace reliability {
namespace {

using drivertest::nmeaSentence;
using torven::testing::checksumDigits;
using torven::ComPtr;
using torven::positionlib::ChunkMode;
using torven::positionlib::ChunkSetting;

// The clock's day, so that a time of day gives one timestamp; at noon, so that every
// time of day keeps that date.
SYSTEMTIME clockDay() {
    SYSTEMTIME day{};
    day.wYear = 2024;
    day.wMonth = 3;
    day.wDay = 2;
    day.wHour = 12;
    return day;
}

// ---- Expected values, written as the field text of FieldText.h ----

std::string r8(double value) {
    PROPVARIANT variant{};
    variant.vt = VT_R8;
    variant.dblVal = value;
    return textOf(variant);
}

std::string r4(double value) {
    PROPVARIANT variant{};
    variant.vt = VT_R4;
    variant.fltVal = static_cast<float>(value);
    return textOf(variant);
}

std::string i4(long value) {
    PROPVARIANT variant{};
    variant.vt = VT_I4;
    variant.lVal = static_cast<LONG>(value);
    return textOf(variant);
}

// The timestamp of a time of day on the clock's day.
std::string timestamp(WORD hour, WORD minute, WORD second, WORD milliseconds = 0) {
    SYSTEMTIME time = clockDay();
    time.wHour = hour;
    time.wMinute = minute;
    time.wSecond = second;
    time.wMilliseconds = milliseconds;
    PROPVARIANT variant{};
    variant.vt = VT_FILETIME;
    EXPECT_TRUE(SystemTimeToFileTime(&time, &variant.filetime));
    return textOf(variant);
}

// A time that is none leaves the field empty, for the report to be stamped when
// it is posted.
std::string noTimestamp() {
    PROPVARIANT variant{};
    return textOf(variant);
}

double degrees(int whole, double minutes) { return whole + minutes / 60.0; }

enum Field : std::size_t {
    Time,
    Ellipsoid,
    SeaLevel,
    ErrorRadius,
    FixQuality,
    FixType,
    Hdop,
    Latitude,
    Longitude,
    MagneticHeading,
    Pdop,
    SatellitesUsed,
    Prns,
    Speed,
    TrueHeading,
    Vdop
};

using Stored = std::vector<std::pair<Field, std::string>>;

// The fix of gga below.
Stored ggaFields() {
    return {{Time, timestamp(12, 35, 19)},
            {Ellipsoid, r8(545.4 + 46.9)},
            {SeaLevel, r8(545.4)},
            {FixQuality, i4(1)},
            {Hdop, r4(0.9)},
            {Latitude, r8(degrees(48, 7.038))},
            {Longitude, r8(degrees(11, 31.0))},
            {SatellitesUsed, i4(8)}};
}

Stored vtgFields() {
    return {{MagneticHeading, r4(34.4)}, {Speed, r4(5.5)}, {TrueHeading, r4(54.7)}};
}

// The fix of drivertest::pzxfi(19, 38).
Stored pzxfiFields() {
    return {{Time, timestamp(12, 35, 19)},
            {SeaLevel, r8(545.4)},
            {ErrorRadius, r8(12.5)},
            {Latitude, r8(degrees(48, 7.038))},
            {Longitude, r8(degrees(11, 31.0))}};
}

Stored both(Stored first, const Stored& then) {
    first.insert(first.end(), then.begin(), then.end());
    return first;
}

// base with the fields of changes put in place of (or beside) its own.
Stored replacedFields(Stored base, const Stored& changes) {
    for (const auto& change : changes) {
        bool found = false;
        for (auto& entry : base) {
            if (entry.first == change.first) {
                entry.second = change.second;
                found = true;
            }
        }
        if (!found) {
            base.push_back(change);
        }
    }
    return base;
}

std::vector<std::string> expectedFields(const Stored& stored) {
    std::vector<std::string> fields(fieldCount, "empty");
    for (const auto& [field, text] : stored) {
        fields[field] = text;
    }
    return fields;
}

// ---- The texts ----

const std::string ggaBody = "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,";
const std::string vtgBody = "GPVTG,054.7,T,034.4,M,005.5,N,010.2,K";
// Its checksum is below 0x10: "0F", whose first digit a framer taking one digit
// would drop.
const std::string lowSumGllBody = "GPGLL,4916.45,N,12311.12,E,225444,A,";
const std::string gga = nmeaSentence(ggaBody);
const std::string vtg = nmeaSentence(vtgBody);

// "$" + body + "*" + whatever is given as the checksum field and line end.
std::string withTail(const std::string& body, const std::string& tail) {
    return "$" + body + "*" + tail;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " not in " << text;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// A GGA with one field's text changed.
std::string ggaWith(const std::string& from, const std::string& to) {
    return nmeaSentence(replaced(ggaBody, from, to));
}

std::string garbage(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += static_cast<char>('A' + (i * 7) % 26);
    }
    return text;
}

std::string withNuls(std::string text) {
    text.insert(20, 1, '\0');
    text.insert(8, 2, '\0');
    return text;
}

struct Case {
    const char* legend;
    std::string capture;
    std::string chunking;  // TORVEN_POSITION_CHUNKING; empty: whole lines
    Stored stored;
};

std::vector<Case> cases() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    const std::string vtgSum = checksumDigits(vtgBody);
    const std::string highBytes = replaced(vtgBody, "010.2", "010.2\xB0\xFF\x80");
    const std::string highNumber = replaced(vtgBody, "054.7", "054.7\xE9");
    const std::string vtgCr = vtgBody + "\r";
    const std::string emptyFields = "GPGGA" + std::string(200, ',');
    const std::size_t star = vtg.find('*');
    const std::string pzxfi = drivertest::pzxfi(19, 38);
    const std::string gsv = nmeaSentence("GPGSV,1,1,01,04,45,120,40");
    return {
        {"a last sentence with neither checksum nor line feed is never taken", gga + "$" + vtgBody,
         "", ggaFields()},
        {"a sentence without checksum or line feed is dropped where the next begins",
         gga + "$" + vtgBody + ggaWith("4807.038", "4807.999"), "",
         replacedFields(ggaFields(), {{Latitude, r8(degrees(48, 7.999))}})},
        {"the same, one byte per delivery", gga + "$" + vtgBody + ggaWith("4807.038", "4807.999"),
         "bytes:1", replacedFields(ggaFields(), {{Latitude, r8(degrees(48, 7.999))}})},
        {"a sentence that lost its CR LF is dropped, the next is taken",
         gga.substr(0, gga.size() - 2) + vtg, "", vtgFields()},
        {"carriage returns alone: each sentence is taken when the next begins",
         gga.substr(0, gga.size() - 1) + vtg.substr(0, vtg.size() - 1) + "$", "",
         both(ggaFields(), vtgFields())},
        {"carriage returns alone, one byte per delivery",
         gga.substr(0, gga.size() - 1) + vtg.substr(0, vtg.size() - 1) + "$", "bytes:1",
         both(ggaFields(), vtgFields())},
        {"carriage returns alone: the last sentence waits for the next",
         gga.substr(0, gga.size() - 1) + vtg.substr(0, vtg.size() - 1), "", ggaFields()},
        {"\"*\" and the line end, no digits", gga + withTail(vtgBody, "\r\n"), "", ggaFields()},
        {"\"*F\" and the line end: one digit of a sum below 0x10",
         gga + withTail(lowSumGllBody, "F\r\n"), "", ggaFields()},
        {"\"*0F\": the same sum in two digits", gga + withTail(lowSumGllBody, "0F\r\n"), "",
         replacedFields(ggaFields(), {{Latitude, r8(degrees(49, 16.45))},
                                      {Longitude, r8(degrees(123, 11.12))},
                                      {Time, timestamp(22, 54, 44)}})},
        {"\"*\" at the very end of the text", gga + withTail(vtgBody, ""), "", ggaFields()},
        {"\"*4\" at the very end of the text", gga + withTail(vtgBody, "4"), "", ggaFields()},
        {"\"*532\": three digits", gga + withTail(vtgBody, "532\r\n"), "", ggaFields()},
        {"\"*6g\": not hexadecimal", gga + withTail(vtgBody, "6g\r\n"), "", ggaFields()},
        {"a carriage return before \"*\", counted in the checksum",
         gga + withTail(vtgCr, checksumDigits(vtgCr) + "\r\n"), "", both(ggaFields(), vtgFields())},
        {"a carriage return before \"*\", left out of the checksum",
         gga + withTail(vtgCr, vtgSum + "\r\n"), "", ggaFields()},
        {"200 empty fields store nothing over the fix before them", gga + nmeaSentence(emptyFields), "",
         ggaFields()},
        {"300 bytes of garbage without a line feed, then a sentence", garbage(300) + vtg, "",
         vtgFields()},
        {"the same, delivered 7 bytes at a time", garbage(300) + vtg, "bytes:7", vtgFields()},
        {"a \"$\" inside a sentence ends it: the cut part is dropped, the rest taken",
         gga + "$GPGGA,1235" + vtg, "", both(ggaFields(), vtgFields())},
        {"NUL bytes inside a sentence are dropped by the library", withNuls(gga) + withNuls(vtg),
         "", both(ggaFields(), vtgFields())},
        {"bytes above 0x7F in a field that is not read",
         gga + withTail(highBytes, checksumDigits(highBytes) + "\r\n"), "",
         both(ggaFields(), vtgFields())},
        {"a byte above 0x7F ends a number", withTail(highNumber, checksumDigits(highNumber) + "\r\n"),
         "", vtgFields()},
        {"40 digits: a double takes them, a 32-bit integer is read as absent",
         ggaWith(",1,08,0.9,545.4,",
                 ",1234567890123456789012345678901234567890,08,0.9,"
                 "1234567890123456789012345678901234567890,"),
         "",
         {{Time, timestamp(12, 35, 19)},
          {Ellipsoid, r8(1234567890123456789012345678901234567890.0 + 46.9)},
          {SeaLevel, r8(1234567890123456789012345678901234567890.0)},
          {Hdop, r4(0.9)},
          {Latitude, r8(degrees(48, 7.038))},
          {Longitude, r8(degrees(11, 31.0))},
          {SatellitesUsed, i4(8)}}},
        {"32-bit overflow: past the top is absent, past the bottom is the lowest value",
         gga + ggaWith(",1,08,", ",-2147483649,4294967296,"), "",
         replacedFields(ggaFields(), {{FixQuality, i4(-2147483647L - 1)}})},
        {"nan, inf and hexadecimal floats are numbers as the conversion reads them",
         nmeaSentence("GPVTG,nan,T,inf,M,0x1p3,N,010.2,K") +
             ggaWith(",0.9,545.4,M,46.9,", ",0x1.8p1,-inf,M,nan,"),
         "",
         {{TrueHeading, r4(nan)},
          {MagneticHeading, r4(infinity)},
          {Speed, r4(8.0)},
          {Time, timestamp(12, 35, 19)},
          {Ellipsoid, r8(nan)},
          {SeaLevel, r8(-infinity)},
          {FixQuality, i4(1)},
          {Hdop, r4(3.0)},
          {Latitude, r8(degrees(48, 7.038))},
          {Longitude, r8(degrees(11, 31.0))},
          {SatellitesUsed, i4(8)}}},
        {"a time of nan is no time of day", ggaWith("123519", "nan"), "",
         replacedFields(ggaFields(), {{Time, noTimestamp()}})},
        {"a time of 24:61:99 is no time of day", ggaWith("123519", "246199"), "",
         replacedFields(ggaFields(), {{Time, noTimestamp()}})},
        {"12:35:60 is no time of day", ggaWith("123519", "123560"), "",
         replacedFields(ggaFields(), {{Time, noTimestamp()}})},
        {"the leap second 23:59:60 is the day's last millisecond", ggaWith("123519", "235960.50"),
         "", replacedFields(ggaFields(), {{Time, timestamp(23, 59, 59, 999)}})},
        {"a GGA without its geoid separation: no ellipsoid altitude",
         ggaWith(",M,46.9,M,", ",M,,M,"), "",
         {{Time, timestamp(12, 35, 19)},
          {SeaLevel, r8(545.4)},
          {FixQuality, i4(1)},
          {Hdop, r4(0.9)},
          {Latitude, r8(degrees(48, 7.038))},
          {Longitude, r8(degrees(11, 31.0))},
          {SatellitesUsed, i4(8)}}},
        {"latitude 92 degrees is no latitude", ggaWith("4807.038", "9200.000"), "",
         replacedFields(ggaFields(), {{Latitude, "empty"}})},
        {"one byte per delivery", gga + vtg, "bytes:1", both(ggaFields(), vtgFields())},
        {"cut at \"*\"", vtg + gga, "bytes:" + std::to_string(star),
         both(ggaFields(), vtgFields())},
        {"cut between CR and LF", vtg + gga, "bytes:" + std::to_string(vtg.size() - 1),
         both(ggaFields(), vtgFields())},
        {"a GGA and a VTG in one delivery", gga + vtg,
         "bytes:" + std::to_string(gga.size() + vtg.size()), both(ggaFields(), vtgFields())},
        {"a proprietary fix and a GSV in one delivery", pzxfi + gsv,
         "bytes:" + std::to_string(pzxfi.size() + gsv.size()), pzxfiFields()},
        {"\"\\r\\r\\n\" endings",
         gga.substr(0, gga.size() - 2) + "\r\r\n" + withTail(vtgBody, vtgSum + "\r\r\n"), "",
         both(ggaFields(), vtgFields())},
    };
}

// The number of deliveries the library cuts capture into under setting.
std::size_t deliveriesOf(const std::string& capture, const std::string& setting) {
    ChunkSetting chunking;
    if (setting.rfind("bytes:", 0) == 0) {
        chunking = {ChunkMode::Bytes, std::stoul(setting.substr(6)), 0};
    } else {
        EXPECT_TRUE(setting.empty()) << "no such chunking here: " << setting;
    }
    torven::positionlib::Chunker chunker(chunking);
    chunker.push(capture);
    std::size_t count = 0;
    std::string piece;
    while (chunker.rest(piece)) {
        ++count;
    }
    return count;
}

class HostileInputs : public drivertest::DriverHostTest {
protected:
    void SetUp() override {
        drivertest::DriverHostTest::SetUp();
        ASSERT_TRUE(standin::setSystemClock(clockDay()));
        ASSERT_NO_FATAL_FAILURE(startHost());
        const std::wstring path = (folder / "system/drivers/UMDF/LocationHelper.dll").wstring();
        helper = LoadLibraryW(path.c_str());
        ASSERT_NE(helper, nullptr);
        setHook = torven::procAddressAs<LocationHelperSetDeliveryHookFn>(
            GetProcAddress(helper, "LocationHelperSetDeliveryHook"));
        ASSERT_NE(setHook, nullptr);
        setHook(&HostileInputs::counted, this);
    }

    void TearDown() override {
        unsetenv("TORVEN_POSITION_CHUNKING");
        standin::useRealSystemClock();
        drivertest::DriverHostTest::TearDown();
    }

    // The data fields after the library has replayed capture to a new sensor.
    std::vector<std::string> replay(const std::string& capture, const std::string& chunking) {
        useDrive({capture});
        if (chunking.empty()) {
            unsetenv("TORVEN_POSITION_CHUNKING");
        } else {
            setenv("TORVEN_POSITION_CHUNKING", chunking.c_str(), 1);
        }
        {
            std::lock_guard<std::mutex> hold(countLock);
            delivered = 0;
        }
        EXPECT_EQ(host->prepareHardware(), S_OK);
        Client& client = addClient();
        EXPECT_EQ(client.sensor->connect(L"TorvenLocation"), S_OK);

        const std::size_t expected = deliveriesOf(capture, chunking);
        {
            std::unique_lock<std::mutex> hold(countLock);
            EXPECT_TRUE(counting.wait_for(hold, std::chrono::seconds(20),
                                          [&] { return delivered >= expected; }))
                << delivered << " of " << expected << " deliveries came";
        }
        ComPtr<IPortableDeviceKeyCollection> keys;
        EXPECT_EQ(CoCreateInstance(CLSID_PortableDeviceKeyCollection, nullptr, CLSCTX_INPROC_SERVER,
                                   torven::iidOf<IPortableDeviceKeyCollection>(), keys.putVoid()),
                  S_OK);
        for (const FieldName& field : fieldNames) {
            keys->Add(*field.key);
        }
        ComPtr<IPortableDeviceValues> values;
        EXPECT_EQ(client.sensor->getDataFields(L"TorvenLocation", keys.get(), values), S_OK);
        std::vector<std::string> fields = fieldsOf(values.get());

        EXPECT_EQ(client.sensor->disconnect(L"TorvenLocation"), S_OK);
        host->cleanupFile(client.file.get());
        host->closeFile(client.file);
        clients.clear();
        EXPECT_EQ(host->releaseHardware(), S_OK);
        return fields;
    }

    static void counted(void* context) {
        auto* test = static_cast<HostileInputs*>(context);
        {
            std::lock_guard<std::mutex> hold(test->countLock);
            ++test->delivered;
        }
        test->counting.notify_all();
    }

    std::mutex countLock;
    std::condition_variable counting;
    std::size_t delivered = 0;
};

TEST_F(HostileInputs, EachLeavesExactlyTheFieldsItShould) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.legend);
        const std::vector<std::string> expected = expectedFields(c.stored);
        const std::vector<std::string> fields = replay(c.capture, c.chunking);
        EXPECT_TRUE(fields == expected) << differences(expected, fields);
    }
}

}  // namespace
}  // namespace reliability
