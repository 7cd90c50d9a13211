// What a gpsd client's request line holds, and what a WATCH argument does to its
// policy: the commands in order, and an Invalid one, with the ERROR record's
// message, that ends the list.
#include "sinks/gpsd/GpsdRequests.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Kind = sim::GpsdRequest::Kind;

struct Case {
    const char* line;
    std::vector<Kind> kinds;
    std::string error;  // of the last, when it is Invalid
};

TEST(GpsdRequests, ReadsEachCommandOfALineAndStopsAtTheFirstItCannot) {
    const Case cases[] = {
        {"", {}, ""},
        {" ; ;", {}, ""},
        {"?VERSION;", {Kind::Version}, ""},
        {"?VERSION", {Kind::Version}, ""},
        {"?VERSION;?DEVICES;?POLL;", {Kind::Version, Kind::Devices, Kind::Poll}, ""},
        {"?WATCH;", {Kind::Watch}, ""},
        {"?WATCH={\"enable\":true,\"json\":true};?POLL;", {Kind::Watch, Kind::Poll}, ""},
        {"?WATCH={\"device\":\"a;b}\"};", {Kind::Watch}, ""},
        {"?VERSION;?NOPE;?POLL;", {Kind::Version, Kind::Invalid}, "Unrecognized request '?NOPE'"},
        {"?VERSIONS;", {Kind::Invalid}, "Unrecognized request '?VERSIONS'"},
        {"?version;", {Kind::Invalid}, "Unrecognized request '?version'"},
        {"VERSION;", {}, ""},
        {"$PUBX,00*33", {}, ""},
        {"\xb5\x62\x0a\x04\x00\x00\x0e\x34", {}, ""},
        {"\x01?VERSION;", {}, ""},
        {" ?VERSION;VERSION;", {Kind::Version, Kind::Invalid}, "Unrecognized request 'VERSION;'"},
        {"?POLL={};", {Kind::Invalid}, "?POLL takes no argument"},
        {"?WATCH={\"enable\":true;", {Kind::Invalid}, "Invalid WATCH: its argument is not a JSON object"},
        {"?WATCH=true;", {Kind::Invalid}, "Invalid WATCH: its argument is not a JSON object"},
        {"?WATCH={\"a\":}", {Kind::Invalid}, "Invalid WATCH: its argument is not a JSON object"},
        {"?VERSION;\x01", {Kind::Invalid}, "Request is not printable US-ASCII"},
        {"?VERSION;\xc3\xa9", {Kind::Invalid}, "Request is not printable US-ASCII"},
    };
    for (const Case& each : cases) {
        const std::vector<sim::GpsdRequest> read = sim::parseGpsdRequests(each.line);
        std::vector<Kind> kinds;
        for (const sim::GpsdRequest& request : read) {
            kinds.push_back(request.kind);
        }
        EXPECT_EQ(kinds, each.kinds) << each.line;
        if (!read.empty() && read.back().kind == Kind::Invalid) {
            EXPECT_EQ(read.back().error, each.error) << each.line;
        }
    }
}

TEST(GpsdRequests, QuotesALongUnknownRequestCutShort) {
    const std::string line = "?" + std::string(100, 'X') + ";";
    const std::vector<sim::GpsdRequest> read = sim::parseGpsdRequests(line);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].error, "Unrecognized request '" + line.substr(0, 60) + "...'");
}

TEST(GpsdRequests, KeepsTheWatchArgumentAsItsObject) {
    const std::vector<sim::GpsdRequest> read =
        sim::parseGpsdRequests("?WATCH={\"json\":true,\"device\":\"/dev/ttyUSB0\"}");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].argument, (nlohmann::json{{"json", true}, {"device", "/dev/ttyUSB0"}}));
    EXPECT_TRUE(sim::parseGpsdRequests("?WATCH;")[0].argument.is_null());
}

TEST(GpsdWatch, ChangesOnlyWhatTheArgumentNamesAndEnablesUnlessToldNot) {
    sim::GpsdWatchPolicy policy;
    EXPECT_EQ(sim::applyGpsdWatch({{"json", true}}, policy), "");
    EXPECT_TRUE(policy.enable);
    EXPECT_TRUE(policy.json);
    EXPECT_FALSE(policy.nmea);
    EXPECT_EQ(sim::applyGpsdWatch({{"nmea", true}, {"pps", true}, {"unknown", 3}}, policy), "");
    EXPECT_TRUE(policy.json);
    EXPECT_TRUE(policy.nmea);
    EXPECT_EQ(sim::applyGpsdWatch({{"enable", false}}, policy), "");
    EXPECT_FALSE(policy.enable);
    EXPECT_TRUE(policy.json);
}

TEST(GpsdWatch, TakesRawOneOrTwoAndAnythingElseAsNone) {
    const std::pair<nlohmann::json, int> cases[] = {{1, 1}, {2, 2}, {0, 0}, {3, 0}, {-1, 0}};
    for (const auto& [raw, expected] : cases) {
        sim::GpsdWatchPolicy policy;
        EXPECT_EQ(sim::applyGpsdWatch({{"raw", raw}}, policy), "") << raw;
        EXPECT_EQ(policy.raw, expected) << raw;
    }
}

TEST(GpsdWatch, RefusesAWrongTypeAndLeavesThePolicyAsItWas) {
    const std::pair<nlohmann::json, const char*> cases[] = {
        {nlohmann::json::array(), "Invalid WATCH: its argument is not a JSON object"},
        {{{"json", "yes"}}, "Invalid WATCH: json is not a boolean"},
        {{{"timing", 1}}, "Invalid WATCH: timing is not a boolean"},
        {{{"raw", 1.5}}, "Invalid WATCH: raw is not an integer"},
        {{{"device", 7}}, "Invalid WATCH: device is not a string"},
    };
    for (const auto& [argument, message] : cases) {
        sim::GpsdWatchPolicy policy;
        policy.nmea = true;
        // The attributes before the wrong one do not count either.
        nlohmann::json given = argument;
        if (given.is_object()) {
            given["json"] = given.contains("json") ? given["json"] : nlohmann::json(true);
            given["enable"] = false;
        }
        EXPECT_EQ(sim::applyGpsdWatch(given, policy), message) << argument.dump();
        EXPECT_FALSE(policy.enable);
        EXPECT_FALSE(policy.json);
        EXPECT_TRUE(policy.nmea);
        EXPECT_EQ(policy.device, "");
    }
}

}  // namespace
