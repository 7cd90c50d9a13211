// What reaches the data-field store through the sentence callback. Every sentence a
// delivery completes is handed over in turn, so what the store holds does not depend
// on where the text was cut; a sentence without an update stores nothing; without a
// sensor nothing happens; real
// captures go through without a fault and leave the positions another decoder
// found; and no allocation failure gets out of the callback.
#include "DataFieldNames.h"
#include "NmeaText.h"
#include "SensorFixture.h"

#include "AllocationFaults.h"
#include "sensor/SentenceCallback.h"

#include <platform/Kernel.h>
#include <standin/Clock.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace torven {
namespace {

namespace fs = std::filesystem;

using torven::testing::nmeaSentence;

// ddmm.mmm as the sentences write it, in decimal degrees.
double degrees(int whole, double minutes) { return whole + minutes / 60.0; }

// Every test runs on 2 March 2024 by the system clock, so that a time of day has
// one FILETIME.
SYSTEMTIME clockDay() {
    SYSTEMTIME day{};
    day.wYear = 2024;
    day.wMonth = 3;
    day.wDay = 2;
    day.wDayOfWeek = 6;
    day.wHour = 8;
    return day;
}

std::uint64_t fileTimeOn(int hour, int minute, int second) {
    SYSTEMTIME when = clockDay();
    when.wHour = static_cast<WORD>(hour);
    when.wMinute = static_cast<WORD>(minute);
    when.wSecond = static_cast<WORD>(second);
    FILETIME time{};
    EXPECT_TRUE(SystemTimeToFileTime(&when, &time));
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// One value an update is expected to store.
struct Stored {
    const PROPERTYKEY* key;
    VARTYPE type;
    double number = 0;                // VT_R8, VT_R4 (as the nearest float) and VT_I4
    std::uint64_t ticks = 0;          // VT_FILETIME
    std::vector<std::int32_t> prns;   // VT_VECTOR | VT_UI1, four bytes each
};

Stored real(const PROPERTYKEY& key, double value) { return {&key, VT_R8, value, 0, {}}; }
Stored single(const PROPERTYKEY& key, double value) { return {&key, VT_R4, value, 0, {}}; }
Stored integer(const PROPERTYKEY& key, std::int32_t value) {
    return {&key, VT_I4, static_cast<double>(value), 0, {}};
}
Stored timestamp(int hour, int minute, int second) {
    return {&SENSOR_DATA_TYPE_TIMESTAMP, VT_FILETIME, 0, fileTimeOn(hour, minute, second), {}};
}
Stored usedPrns(std::vector<std::int32_t> prns) {
    return {&SENSOR_DATA_TYPE_SATELLITES_USED_PRNS, VT_VECTOR | VT_UI1, 0, 0, std::move(prns)};
}

// The sixteen fields with the names a failure prints.
using fieldnames::NamedField;
const auto& fields = fieldnames::dataFields;
constexpr std::size_t fieldCount = fieldnames::dataFieldCount;

// What the store should hold, field by field in the order above; empty: VT_EMPTY.
using Expected = std::array<std::optional<Stored>, fieldCount>;

void apply(Expected& expected, const std::vector<Stored>& writes) {
    for (const Stored& write : writes) {
        const auto at = std::find_if(std::begin(fields), std::end(fields),
                                     [&](const NamedField& f) { return *f.key == *write.key; });
        ASSERT_NE(at, std::end(fields));
        expected[static_cast<std::size_t>(at - std::begin(fields))] = write;
    }
}

std::size_t storedCount(const Expected& expected) {
    return static_cast<std::size_t>(
        std::count_if(expected.begin(), expected.end(),
                      [](const std::optional<Stored>& e) { return e.has_value(); }));
}

void expectStore(IPortableDeviceValues* report, const Expected& expected) {
    ASSERT_NE(report, nullptr);
    for (std::size_t i = 0; i < fieldCount; ++i) {
        SCOPED_TRACE(fields[i].name);
        PropVariant value;
        ASSERT_EQ(report->GetValue(*fields[i].key, value.put()), S_OK) << "not in the report";
        if (!expected[i]) {
            EXPECT_EQ(value->vt, VT_EMPTY) << "stored, though no update handed over wrote it";
            continue;
        }
        const Stored& want = *expected[i];
        ASSERT_EQ(value->vt, want.type);
        switch (want.type) {
        case VT_R8:
            EXPECT_DOUBLE_EQ(value->dblVal, want.number);
            break;
        case VT_R4:
            EXPECT_EQ(value->fltVal, static_cast<FLOAT>(want.number));
            break;
        case VT_I4:
            EXPECT_EQ(value->lVal, static_cast<LONG>(want.number));
            break;
        case VT_FILETIME:
            EXPECT_EQ((static_cast<std::uint64_t>(value->filetime.dwHighDateTime) << 32) |
                          value->filetime.dwLowDateTime,
                      want.ticks);
            break;
        default: {
            std::vector<std::int32_t> prns(value->caub.cElems / 4);
            EXPECT_EQ(value->caub.cElems % 4, 0u);
            if (!prns.empty()) {
                std::memcpy(prns.data(), value->caub.pElems, prns.size() * 4);
            }
            EXPECT_EQ(prns, want.prns);
        }
        }
    }
}

// One sentence of a drive and what the update it is handed to stores.
struct DriveSentence {
    const char* legend;
    std::string text;
    std::vector<Stored> writes;  // empty: no update follows it
};

// A short drive of every kind. Between them they write all sixteen fields, and
// later sentences overwrite earlier ones with other values, so the store shows
// which sentences were handed over.
const std::vector<DriveSentence>& drive() {
    static const std::vector<DriveSentence> sentences = {
        {"GGA, fix quality 1",
         nmeaSentence("GPGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
         {real(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, 545.4 + 46.9),
          real(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, 545.4),
          single(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 0.9),
          real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.038)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.000)),
          integer(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, 8),
          integer(SENSOR_DATA_TYPE_FIX_QUALITY, 1), timestamp(12, 35, 19)}},
        {"VTG", nmeaSentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K"),
         {single(SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, 34.4),
          single(SENSOR_DATA_TYPE_SPEED_KNOTS, 5.5),
          single(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 54.7)}},
        {"RMC", nmeaSentence("GPRMC,123520.00,A,4807.040,N,01131.010,E,005.6,054.8,020324,003.1,W"),
         {real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.040)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.010)),
          single(SENSOR_DATA_TYPE_SPEED_KNOTS, 5.6),
          single(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 54.8), timestamp(12, 35, 20)}},
        {"GSA, 2D with five PRNs", nmeaSentence("GPGSA,A,2,04,05,,09,12,,,24,,,,,2.5,1.3,2.1"),
         {integer(SENSOR_DATA_TYPE_FIX_TYPE, 2),
          single(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 1.3),
          single(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, 2.5),
          integer(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, 5), usedPrns({4, 5, 9, 12, 24}),
          single(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, 2.1)}},
        {"GSV", nmeaSentence("GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"), {}},
        {"PZXFI, radius 12.5", nmeaSentence("PZXFI,123521.00,4807.042,N,01131.020,E,546.0,12.5"),
         {real(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, 546.0),
          real(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, 12.5),
          real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.042)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.020)),
          timestamp(12, 35, 21)}},
        {"GLL", nmeaSentence("GPGLL,4807.044,N,01131.030,E,123522.00,A"),
         {real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.044)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.030)),
          timestamp(12, 35, 22)}},
        {"GGA, fix quality 2",
         nmeaSentence("GPGGA,123523.00,4807.046,N,01131.040,E,2,09,1.2,547.2,M,47.0,M,,"),
         {real(SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS, 547.2 + 47.0),
          real(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, 547.2),
          single(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 1.2),
          real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.046)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.040)),
          integer(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, 9),
          integer(SENSOR_DATA_TYPE_FIX_QUALITY, 2), timestamp(12, 35, 23)}},
        {"GSA, 3D with six PRNs", nmeaSentence("GPGSA,A,3,04,05,09,12,24,29,,,,,,,2.2,1.1,1.9"),
         {integer(SENSOR_DATA_TYPE_FIX_TYPE, 3),
          single(SENSOR_DATA_TYPE_HORIZONAL_DILUTION_OF_PRECISION, 1.1),
          single(SENSOR_DATA_TYPE_POSITION_DILUTION_OF_PRECISION, 2.2),
          integer(SENSOR_DATA_TYPE_SATELLITES_USED_COUNT, 6), usedPrns({4, 5, 9, 12, 24, 29}),
          single(SENSOR_DATA_TYPE_VERTICAL_DILUTION_OF_PRECISION, 1.9)}},
        {"VTG", nmeaSentence("GPVTG,055.1,T,035.0,M,006.0,N,011.1,K"),
         {single(SENSOR_DATA_TYPE_MAGNETIC_HEADING_DEGREES, 35.0),
          single(SENSOR_DATA_TYPE_SPEED_KNOTS, 6.0),
          single(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 55.1)}},
        {"RMC", nmeaSentence("GPRMC,123524.00,A,4807.048,N,01131.050,E,006.1,055.2,020324,003.1,W"),
         {real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.048)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.050)),
          single(SENSOR_DATA_TYPE_SPEED_KNOTS, 6.1),
          single(SENSOR_DATA_TYPE_TRUE_HEADING_DEGREES, 55.2), timestamp(12, 35, 24)}},
        {"PZXFI, radius 10", nmeaSentence("PZXFI,123525.00,4807.050,N,01131.060,E,548.0,10.0"),
         {real(SENSOR_DATA_TYPE_ALTITUDE_SEALEVEL_METERS, 548.0),
          real(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, 10.0),
          real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.050)),
          real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.060)),
          timestamp(12, 35, 25)}},
    };
    return sentences;
}

std::string textOf(const std::vector<const DriveSentence*>& sentences) {
    std::string text;
    for (const DriveSentence* sentence : sentences) {
        text += sentence->text;
    }
    return text;
}

// The store after text, made of sentences, was delivered in pieces ending at
// deliveryEnds: every sentence a delivery completes is handed over, in order.
// handedOver gets the legends of those sentences.
Expected expectedAfter(const std::vector<const DriveSentence*>& sentences,
                       const std::vector<std::size_t>& deliveryEnds, std::string& handedOver) {
    Expected expected;
    std::size_t next = 0;   // the first sentence not yet completed
    std::size_t begin = 0;  // where it begins; its line feed is its last character
    for (const std::size_t end : deliveryEnds) {
        while (next < sentences.size() && begin + sentences[next]->text.size() <= end) {
            begin += sentences[next]->text.size();
            const DriveSentence* const completed = sentences[next++];
            apply(expected, completed->writes);
            handedOver += handedOver.empty() ? "" : ", ";
            handedOver += completed->legend;
        }
    }
    EXPECT_EQ(next, sentences.size()) << "the deliveries do not complete every sentence";
    return expected;
}

void deliver(const std::string& text, const std::vector<std::size_t>& deliveryEnds) {
    std::size_t start = 0;
    for (const std::size_t end : deliveryEnds) {
        onNmeaSentence(text.substr(start, end - start).c_str());
        start = end;
    }
}

class SentenceCallback : public sensortest::SensorTest {
protected:
    void SetUp() override {
        sensortest::SensorTest::SetUp();
        ASSERT_TRUE(standin::setSystemClock(clockDay()));
    }
    void TearDown() override {
        standin::useRealSystemClock();
        sensortest::SensorTest::TearDown();
    }

    // A new sensor with an empty store and an empty fix record.
    void freshSensor() {
        sensor = nullptr;
        makeSensor();
    }
};

std::vector<const DriveSentence*> wholeDrive() {
    std::vector<const DriveSentence*> all;
    for (const DriveSentence& sentence : drive()) {
        all.push_back(&sentence);
    }
    return all;
}

struct Cutting {
    std::string legend;
    std::vector<std::size_t> deliveryEnds;
    bool bySentence = false;  // each sentence a delivery of its own
};

std::vector<Cutting> cuttingsOf(const std::vector<const DriveSentence*>& sentences) {
    const std::size_t length = textOf(sentences).size();
    std::vector<Cutting> cuttings;
    cuttings.push_back({"the whole drive in one delivery", {length}});

    Cutting byLine{"one sentence a delivery", {}, true};
    std::size_t end = 0;
    for (const DriveSentence* sentence : sentences) {
        end += sentence->text.size();
        byLine.deliveryEnds.push_back(end);
    }
    cuttings.push_back(byLine);

    // Small ceilings cut inside fields and between CR and LF, large ones bring
    // several sentences to a delivery.
    std::mt19937 random(0x5e11b0u);
    for (const std::size_t ceiling : {2u, 7u, 31u, 120u, 400u}) {
        std::uniform_int_distribution<std::size_t> size(1, ceiling);
        Cutting chunks{"deliveries of up to " + std::to_string(ceiling) + " characters", {}, false};
        for (std::size_t at = 0; at < length;) {
            at = std::min(length, at + size(random));
            chunks.deliveryEnds.push_back(at);
        }
        cuttings.push_back(chunks);
    }
    return cuttings;
}

TEST_F(SentenceCallback, DriveEndsInTheStoreWithTheHandedOverValuesHoweverItIsCut) {
    const std::vector<const DriveSentence*> sentences = wholeDrive();
    const std::string text = textOf(sentences);
    for (const Cutting& cutting : cuttingsOf(sentences)) {
        SCOPED_TRACE(cutting.legend);
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        deliver(text, cutting.deliveryEnds);
        std::string handedOver;
        const Expected expected = expectedAfter(sentences, cutting.deliveryEnds, handedOver);
        SCOPED_TRACE("handed over: " + handedOver);
        expectStore(report().get(), expected);
        if (cutting.bySentence) {
            EXPECT_EQ(storedCount(expected), fieldCount) << "the drive leaves a field unwritten";
        }
        // Whatever the cutting, the last delivery ends with the last fix.
        const LocationSensor::Snapshot seen = sensor->snapshot();
        EXPECT_EQ(seen.currentState, SENSOR_STATE_READY);
        EXPECT_DOUBLE_EQ(seen.lastReportedLatitude, degrees(48, 7.050));
        EXPECT_DOUBLE_EQ(seen.lastReportedLongitude, degrees(11, 31.060));
        EXPECT_EQ(seen.lastReportedErrorRadius, 10.0);
    }
}

// With a carriage return alone at the end of each line, a sentence is completed by
// the "$" of the next one, so a delivery may complete several without a line feed
// among them: each is still handed over, in order, wherever the text is cut.
TEST_F(SentenceCallback, CarriageReturnsAloneHandEverySentenceOverHoweverItIsCut) {
    const std::vector<const DriveSentence*> sentences = wholeDrive();
    std::string text;
    std::vector<std::size_t> completedAt;  // just past the "$" that completes each
    for (const DriveSentence* sentence : sentences) {
        if (!text.empty()) {
            completedAt.push_back(text.size() + 1);
        }
        text += sentence->text.substr(0, sentence->text.size() - 1);  // no line feed
    }
    text += "$";
    completedAt.push_back(text.size());

    std::vector<Cutting> cuttings = {{"the whole text in one delivery", {text.size()}}};
    std::mt19937 random(0xc4u);
    for (const std::size_t ceiling : {1u, 2u, 7u, 31u, 120u, 400u}) {
        std::uniform_int_distribution<std::size_t> size(1, ceiling);
        Cutting chunks{"deliveries of up to " + std::to_string(ceiling) + " characters", {}};
        for (std::size_t at = 0; at < text.size();) {
            at = std::min(text.size(), at + size(random));
            chunks.deliveryEnds.push_back(at);
        }
        cuttings.push_back(chunks);
    }
    for (const Cutting& cutting : cuttings) {
        SCOPED_TRACE(cutting.legend);
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        // After each delivery the store holds every sentence completed so far.
        std::size_t start = 0;
        std::size_t completed = 0;
        Expected expected;
        for (const std::size_t end : cutting.deliveryEnds) {
            onNmeaSentence(text.substr(start, end - start).c_str());
            start = end;
            while (completed < sentences.size() && completedAt[completed] <= end) {
                apply(expected, sentences[completed++]->writes);
            }
            expectStore(report().get(), expected);
            if (HasFailure()) {
                FAIL() << "after the delivery ending at character " << end << ", "
                       << completed << " sentences completed";
            }
        }
        EXPECT_EQ(completed, sentences.size());
    }
}

// A GGA and a VTG write disjoint fields: wherever the text is cut, both are handed
// over.
TEST_F(SentenceCallback, EverySplitOfTwoSentencesHandsOverBoth) {
    const std::vector<const DriveSentence*> sentences = {&drive()[0], &drive()[1]};
    const std::string text = textOf(sentences);
    for (std::size_t split = 1; split < text.size(); ++split) {
        SCOPED_TRACE("split after character " + std::to_string(split) + " of " +
                     std::to_string(text.size()));
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        const std::vector<std::size_t> ends = {split, text.size()};
        deliver(text, ends);
        std::string handedOver;
        const Expected expected = expectedAfter(sentences, ends, handedOver);
        EXPECT_EQ(storedCount(expected), 11u);
        expectStore(report().get(), expected);
        if (HasFailure()) {
            break;  // one split shows it; the rest would repeat it
        }
    }
}

// Each row is a fresh sensor given the deliveries in order. Every sentence of a
// delivery is handed over, in order; one of no known kind, from another talker or
// with a bad checksum, and a GSV, add nothing. Only the proprietary sentence makes
// the sensor ready.
TEST_F(SentenceCallback, EverySentenceOfADeliveryIsHandedOver) {
    const std::string& gga = drive()[0].text;
    const std::string& rmc = drive()[2].text;
    const std::string& gsv = drive()[4].text;
    const std::string& pzxfi = drive()[5].text;
    const std::string zda = nmeaSentence("GPZDA,123519.00,02,03,2024,00,00");
    const std::string otherTalker =
        nmeaSentence("GNGGA,123519.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
    std::string badChecksum = gga;
    badChecksum[badChecksum.size() - 3] = badChecksum[badChecksum.size() - 3] == '0' ? '1' : '0';

    // Its empty last field leaves the error radius absent too: no fix to report.
    const std::string incomplete = nmeaSentence("PZXFI,123522.00,4807.044,N,01131.030,E,");
    std::vector<Stored> fixThenIncomplete = drive()[5].writes;
    fixThenIncomplete.push_back(real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(48, 7.044)));
    fixThenIncomplete.push_back(real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, degrees(11, 31.030)));
    fixThenIncomplete.push_back(timestamp(12, 35, 22));

    std::vector<Stored> ggaThenRmc = drive()[0].writes;
    ggaThenRmc.insert(ggaThenRmc.end(), drive()[2].writes.begin(), drive()[2].writes.end());

    struct Case {
        const char* legend;
        std::vector<std::optional<std::string>> deliveries;  // nullopt: a null pointer
        std::vector<Stored> stored;                          // in the order written
        SensorState state = SENSOR_STATE_NO_DATA;
    } const cases[] = {
        {"GGA then RMC: the RMC's fields over the GGA's", {gga + rmc}, ggaThenRmc},
        {"GGA then a sentence of no known kind", {gga + zda}, drive()[0].writes},
        {"GGA then the same GGA from another talker", {gga + otherTalker}, drive()[0].writes},
        {"GGA then GSV", {gga + gsv}, drive()[0].writes},
        {"GSV alone", {gsv}, {}},
        {"PZXFI then GSV: the fix is reported", {pzxfi + gsv}, drive()[5].writes,
         SENSOR_STATE_READY},
        {"GGA then a GGA with a bad checksum", {gga + badChecksum}, drive()[0].writes},
        {"PZXFI then one ending in an empty altitude: initializing", {pzxfi, incomplete},
         fixThenIncomplete, SENSOR_STATE_INITIALIZING},
        {"a null pointer after a sentence", {gga + zda, std::nullopt}, drive()[0].writes},
        {"an empty text after a sentence", {gga + zda, std::string()}, drive()[0].writes},
        {"an empty text between a sentence's two halves",
         {gga.substr(0, 20), std::string(), gga.substr(20)},
         drive()[0].writes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        for (const std::optional<std::string>& delivery : c.deliveries) {
            onNmeaSentence(delivery ? delivery->c_str() : nullptr);
        }
        Expected expected;
        apply(expected, c.stored);
        expectStore(report().get(), expected);
        EXPECT_EQ(sensor->state(), c.state);
    }
}

// A delivery is widened, tested for ASCII and its checksum worked out many bytes at a
// time, the last of them overlapping the ones before: at every length and wherever a
// byte beyond ASCII lies, a sentence must give what it says, and a wrong checksum
// nothing.
TEST_F(SentenceCallback, AWholeSentenceIsCheckedAlikeAtEveryLength) {
    const std::vector<Stored> gll = {real(SENSOR_DATA_TYPE_LATITUDE_DEGREES, degrees(49, 16.45)),
                               real(SENSOR_DATA_TYPE_LONGITUDE_DEGREES, -degrees(123, 11.12)),
                               timestamp(12, 35, 19)};
    for (std::size_t zeros = 0; zeros <= 40; ++zeros) {
        // 12:35:19 however many zeros follow; a degree sign after them ends the
        // number as well, and takes the sentence the way of text beyond ASCII.
        const std::string time = "123519." + std::string(zeros, '0');
        const std::string good = nmeaSentence("GPGLL,4916.45,N,12311.12,W," + time + ",A,A");
        const std::string beyondAscii = nmeaSentence("GPGLL,4916.45,N,12311.12,W," + time + "\xB0,A,A");
        std::string bad = good;
        bad[bad.size() - 3] = bad[bad.size() - 3] == '0' ? '1' : '0';
        const struct {
            const char* legend;
            const std::string& text;
            bool stored;
        } cases[] = {{"good", good, true}, {"beyond ASCII", beyondAscii, true},
                     {"a wrong checksum", bad, false}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.legend) + ", " + std::to_string(c.text.size()) + " bytes");
            ASSERT_NO_FATAL_FAILURE(freshSensor());
            onNmeaSentence(c.text.c_str());
            Expected expected;
            if (c.stored) {
                apply(expected, gll);
            }
            expectStore(report().get(), expected);
        }
    }
}

TEST_F(SentenceCallback, DoesNothingBeforeASensorExists) {
    ASSERT_EQ(LocationSensor::instance(), nullptr);
    const std::string text = textOf(wholeDrive());
    onNmeaSentence(text.c_str());
    onNmeaSentence(text.substr(0, 30).c_str());
    onNmeaSentence(nullptr);
    onNmeaSentence("");
    EXPECT_EQ(LocationSensor::instance(), nullptr);
}

// The half sentence the released sensor held dies with it: the next sensor frames
// afresh.
TEST_F(SentenceCallback, DoesNothingOnceTheSensorIsReleased) {
    const std::string& gga = drive()[0].text;
    makeSensor();
    onNmeaSentence(gga.substr(0, 25).c_str());
    sensor = nullptr;
    ASSERT_EQ(LocationSensor::instance(), nullptr);
    onNmeaSentence(gga.substr(25).c_str());
    onNmeaSentence(drive()[5].text.c_str());

    makeSensor();
    onNmeaSentence(gga.substr(25).c_str());
    expectStore(report().get(), Expected{});
    onNmeaSentence(gga.c_str());
    Expected expected;
    apply(expected, drive()[0].writes);
    expectStore(report().get(), expected);
}

// ---- Real captures ----

const fs::path captureFolder{TORVEN_NMEA_DIR};

bool captureFolderPresent() {
    std::error_code error;
    return fs::is_directory(captureFolder, error);
}

std::vector<fs::path> capturesEndingIn(const std::string& ending) {
    std::vector<fs::path> paths;
    std::error_code error;
    for (fs::directory_iterator entry(captureFolder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() > ending.size() &&
            name.compare(name.size() - ending.size(), ending.size(), ending) == 0) {
            paths.push_back(entry->path());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string bytesOf(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << path;
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Each line with its line feed; a last line without one as it is.
std::vector<std::string> linesOf(const std::string& bytes) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t lineFeed = bytes.find('\n', start);
        const std::size_t end = lineFeed == std::string::npos ? bytes.size() : lineFeed + 1;
        lines.push_back(bytes.substr(start, end - start));
        start = end;
    }
    return lines;
}

#define SKIP_WITHOUT_CAPTURES()                                                               \
    if (!captureFolderPresent()) {                                                            \
        GTEST_SKIP() << "no capture folder at " << captureFolder.string()                    \
                     << " (the real receiver captures belong in ../shared/nmea beside the " \
                        "project)";                                                          \
    }

// Whatever the capture holds (other talkers, binary, comments, bad checksums), the
// callback takes it, and every field holds VT_EMPTY or its own type.
TEST_F(SentenceCallback, TakesEveryRealCaptureLineByLine) {
    SKIP_WITHOUT_CAPTURES();
    const std::vector<fs::path> captures = capturesEndingIn(".log");
    ASSERT_FALSE(captures.empty()) << "no NAME.log in " << captureFolder;
    const VARTYPE types[fieldCount] = {VT_FILETIME, VT_R8, VT_R8, VT_R8, VT_I4, VT_I4,
                                       VT_R4,       VT_R8, VT_R8, VT_R4, VT_R4, VT_I4,
                                       VT_VECTOR | VT_UI1, VT_R4, VT_R4, VT_R4};
    for (const fs::path& capture : captures) {
        SCOPED_TRACE(capture.filename().string());
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        for (const std::string& line : linesOf(bytesOf(capture))) {
            onNmeaSentence(line.c_str());
        }
        const ComPtr<IPortableDeviceValues> fieldsNow = report();
        std::size_t stored = 0;
        for (std::size_t i = 0; i < fieldCount; ++i) {
            PropVariant value;
            ASSERT_EQ(fieldsNow->GetValue(*fields[i].key, value.put()), S_OK) << fields[i].name;
            if (value->vt != VT_EMPTY) {
                ++stored;
                EXPECT_EQ(value->vt, types[i]) << fields[i].name;
            }
        }
        EXPECT_EQ(sensor->state(), SENSOR_STATE_NO_DATA) << "no capture holds the modem's fix";
        std::cout << capture.filename().string() << ": " << stored << " fields stored\n";
    }
}

// A position sentence of the GPS talker and the other decoder's report for it.
struct DecoderPosition {
    std::size_t line;  // in the .chk file, from 1
    double latitude;
    double longitude;
    // For a GGA with both its altitude and its geoid separation, the other decoder's
    // height above the ellipsoid.
    std::optional<double> aboveEllipsoid;
};

std::vector<std::string> splitFields(std::string_view sentence) {
    std::vector<std::string> split;
    for (std::size_t start = 0;;) {
        const std::size_t comma = sentence.find(',', start);
        split.emplace_back(sentence.substr(start, comma - start));
        if (comma == std::string_view::npos) {
            return split;
        }
        start = comma + 1;
    }
}

// Seconds of the day from hh, mm and ss(.sss).
std::optional<double> secondsOfDay(const std::string& hh, const std::string& mm,
                                   const std::string& ss) {
    const auto twoDigits = [](const std::string& s) {
        return s.size() >= 2 && std::isdigit(static_cast<unsigned char>(s[0])) &&
               std::isdigit(static_cast<unsigned char>(s[1]));
    };
    if (!twoDigits(hh) || !twoDigits(mm) || !twoDigits(ss)) {
        return std::nullopt;
    }
    return std::stoi(hh) * 3600.0 + std::stoi(mm) * 60.0 + std::strtod(ss.c_str(), nullptr);
}

// The sentences the driver gives a position for (a GGA with fix quality 1 or more,
// an RMC or a GLL with status A, of the GPS talker, with a checksum), each with the
// first report carrying lat and lon that follows it before the next sentence. The
// other decoder reports at the end of its cycle, so a report stamped with another
// time than its sentence stems from an earlier one and is left out.
std::vector<DecoderPosition> positionsIn(const std::vector<std::string>& lines) {
    std::vector<DecoderPosition> positions;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& sentence = lines[i];
        const std::size_t star = sentence.rfind('*');
        if (sentence.compare(0, 3, "$GP") != 0 || star == std::string::npos ||
            sentence.size() != star + 3 ||
            !std::isxdigit(static_cast<unsigned char>(sentence[star + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(sentence[star + 2]))) {
            continue;
        }
        const std::vector<std::string> split =
            splitFields(std::string_view(sentence).substr(0, star));
        const auto field = [&split](std::size_t n) { return n < split.size() ? split[n] : ""; };
        const std::string tag = split[0].substr(3);
        std::string time;
        if (tag == "GGA" && !field(6).empty() && std::atoi(field(6).c_str()) >= 1) {
            time = field(1);
        } else if (tag == "RMC" && field(2) == "A") {
            time = field(1);
        } else if (tag == "GLL" && field(6) == "A") {
            time = field(5);
        } else {
            continue;
        }
        for (std::size_t j = i + 1; j < lines.size() && (lines[j].empty() || lines[j][0] == '{');
             ++j) {
            const nlohmann::json report = nlohmann::json::parse(lines[j], nullptr, false);
            if (report.is_discarded() || report.value("class", "") != "TPV" ||
                !report.contains("lat") || !report.contains("lon") ||
                !report["lat"].is_number() || !report["lon"].is_number()) {
                continue;
            }
            std::optional<double> reported;
            const std::string stamp = report.value("time", "");
            const std::size_t t = stamp.find('T');
            if (t != std::string::npos && stamp.size() >= t + 9) {
                reported = secondsOfDay(stamp.substr(t + 1, 2), stamp.substr(t + 4, 2),
                                        stamp.substr(t + 7));
            }
            const std::optional<double> sent =
                time.size() >= 6
                    ? secondsOfDay(time.substr(0, 2), time.substr(2, 2), time.substr(4))
                    : std::nullopt;
            if (!(sent && reported && std::abs(*sent - *reported) > 0.0005)) {
                std::optional<double> aboveEllipsoid;
                if (tag == "GGA" && !field(9).empty() && !field(11).empty() &&
                    report.contains("altHAE") && report["altHAE"].is_number()) {
                    aboveEllipsoid = report["altHAE"].get<double>();
                }
                positions.push_back({i + 1, report["lat"].get<double>(),
                                     report["lon"].get<double>(), aboveEllipsoid});
            }
            break;
        }
    }
    return positions;
}

constexpr double positionTolerance = 1e-7;  // degrees
constexpr double altitudeTolerance = 1e-4;  // metres: the other decoder prints four decimals

double storedDegrees(IPortableDeviceValues* store, const PROPERTYKEY& key) {
    PropVariant value;
    EXPECT_EQ(store->GetValue(key, value.put()), S_OK);
    EXPECT_EQ(value->vt, VT_R8);
    return value->vt == VT_R8 ? value->dblVal : NoValue;
}

// The sentences of each .chk go through one sensor in order, as a receiver would
// send them; after each that has a position report, the store holds that position,
// and after a GGA with both altitudes, the other decoder's height above the
// ellipsoid.
TEST_F(SentenceCallback, StoresThePositionsTheOtherDecoderReported) {
    SKIP_WITHOUT_CAPTURES();
    std::size_t compared = 0;
    std::size_t altitudesCompared = 0;
    for (const fs::path& chk : capturesEndingIn(".log.chk")) {
        const std::string file = chk.filename().string();
        std::vector<std::string> lines;
        std::istringstream stream(bytesOf(chk));
        for (std::string line; std::getline(stream, line);) {
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            lines.push_back(std::move(line));
        }
        const std::vector<DecoderPosition> positions = positionsIn(lines);
        ASSERT_NO_FATAL_FAILURE(freshSensor());
        auto next = positions.begin();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].empty() || lines[i][0] == '{') {
                continue;
            }
            onNmeaSentence((lines[i] + "\r\n").c_str());
            if (next == positions.end() || next->line != i + 1) {
                continue;
            }
            SCOPED_TRACE(file + ":" + std::to_string(i + 1) + ": " + lines[i]);
            const ComPtr<IPortableDeviceValues> store = report();
            EXPECT_NEAR(storedDegrees(store.get(), SENSOR_DATA_TYPE_LATITUDE_DEGREES),
                        next->latitude, positionTolerance);
            EXPECT_NEAR(storedDegrees(store.get(), SENSOR_DATA_TYPE_LONGITUDE_DEGREES),
                        next->longitude, positionTolerance);
            if (next->aboveEllipsoid) {
                EXPECT_NEAR(
                    storedDegrees(store.get(), SENSOR_DATA_TYPE_ALTITUDE_ELLIPSOID_METERS),
                    *next->aboveEllipsoid, altitudeTolerance)
                    << "the height above the ellipsoid";
                ++altitudesCompared;
            }
            ++next;
            ++compared;
        }
    }
    std::cout << compared << " positions compared, " << altitudesCompared
              << " heights above the ellipsoid\n";
    EXPECT_GT(compared, 0u) << "no sentence in " << captureFolder << " has a report to compare";
    EXPECT_GT(altitudesCompared, 0u) << "no GGA in " << captureFolder
                                     << " has a height above the ellipsoid to compare";
}

// ---- Allocation failures ----

// The nth allocation of one delivery fails, for every n the delivery makes. The
// delivery finishes a held-over sentence and ends in a GSA, so that joining,
// framing, parsing, the PRN list's copy and the store writes all allocate. The
// callback returns, gives back what it took, and the next delivery is taken as
// usual.
TEST_F(SentenceCallback, NoAllocationFailureEscapes) {
    makeSensor();
    const std::string held = drive()[0].text.substr(0, 30);
    const std::string rest = drive()[0].text.substr(30) + drive()[1].text + drive()[8].text;

    long rounds = 0;
    for (bool struck = true; struck;) {
        ++rounds;
        ASSERT_LT(rounds, 5000) << "the delivery never got through without a failure";
        // A line feed first ends whatever the last round left held over.
        onNmeaSentence(("\n" + held).c_str());
        testing::failAllocation(rounds);
        onNmeaSentence(rest.c_str());
        struck = testing::disarmAllocationFailure();

        // The next fix gets through whatever the failure left behind; its error
        // radius names the round.
        const std::string next =
            "\n" + nmeaSentence("PZXFI,123530.00,4807.038,N,01131.000,E,550.0," + std::to_string(rounds));
        onNmeaSentence(next.c_str());
        PropVariant radius;
        ASSERT_EQ(report()->GetValue(SENSOR_DATA_TYPE_ERROR_RADIUS_METERS, radius.put()), S_OK);
        ASSERT_EQ(radius->vt, VT_R8) << "allocation " << rounds << " failed";
        EXPECT_EQ(radius->dblVal, static_cast<double>(rounds))
            << "allocation " << rounds << " failed";
    }
    EXPECT_GT(rounds, 1) << "the delivery allocated nothing";
    std::cout << rounds - 1 << " allocations of the delivery failed in turn\n";
}

}  // namespace
}  // namespace torven
