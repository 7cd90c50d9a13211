// A replay as someone who works with GNSS captures expects it: dated by the capture
// itself, saying why nothing was reported, reading gzip, refusing what is no
// capture, ending with its summary when interrupted, and a picture of the drive.
#include "Nmea.h"
#include "ShellCommand.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace e2e {
namespace {

using nlohmann::json;

void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// One second of the modem: GGA, RMC and the proprietary fix, at a time of day on a
// date (ddmmyy).
std::string second(const std::string& time, const std::string& date, double latitude = 4807.038) {
    char position[64];
    std::snprintf(position, sizeof position, "%.3f,N,01131.000,E", latitude);
    return nmeaSentence("GPGGA," + time + "," + position + ",1,08,0.9,545.4,M,47.0,M,,") +
           nmeaSentence("GPRMC," + time + ",A," + position + ",000.0,000.0," + date + ",,,A") +
           nmeaSentence("PZXFI," + time + "," + position + ",545.4,5.0");
}

std::vector<std::string> timestamps(const std::string& out) {
    std::vector<std::string> seen;
    for (const json& data : recordsOf(records(out), "data")) {
        seen.push_back(data["timestamp"]);
    }
    return seen;
}

TEST(Replay, IsDatedByItsCaptureUnlessTheClockIsGiven) {
    TemporaryFolder folder;
    // Over midnight into a new year, recorded long ago: each report keeps the
    // capture's own date, the day after the RMC's once the time of day wraps.
    const fs::path capture = folder.path() / "newyear.nmea";
    // A damaged RMC between them, its checksum no longer holding, moves nothing.
    write(capture, second("235958.00", "311219", 4807.038) +
                       "$GPRMC,235958.50,A,4807.040,N,01131.000,E,0.0,0.0,010399,,,A*00\r\n" +
                       second("235959.00", "311219", 4807.048) +
                       nmeaSentence("GPGGA,000000.00,4807.058,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,") +
                       nmeaSentence("PZXFI,000000.00,4807.058,N,01131.000,E,545.4,5.0"));
    const std::string store = (folder.path() / "s.store").string();
    const Finished dated = runSim({"--json", "--store", store, capture.string()});
    ASSERT_EQ(dated.status, 0) << dated.err;
    EXPECT_EQ(timestamps(dated.out),
              (std::vector<std::string>{"2019-12-31T23:59:58.000Z", "2019-12-31T23:59:59.000Z",
                                        "2020-01-01T00:00:00.000Z"}));
    // --clock still fixes the clock: the times of day go on its date.
    const Finished fixed =
        runSim({"--json", "--store", store, "--clock", "2026-06-01T23:00:00Z", capture.string()});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    EXPECT_EQ(timestamps(fixed.out),
              (std::vector<std::string>{"2026-06-01T23:59:58.000Z", "2026-06-01T23:59:59.000Z",
                                        "2026-06-02T00:00:00.000Z"}));
    // The sample drive, whatever the day of the run, under every cutting.
    for (const std::vector<std::string>& cut :
         {std::vector<std::string>{}, {"--chunk", "random", "--seed", "7"}, {"--chunk", "4096"}}) {
        std::vector<std::string> arguments{"--json", "--store", store, drivePath};
        arguments.insert(arguments.end(), cut.begin(), cut.end());
        const Finished drive = runSim(arguments);
        ASSERT_EQ(drive.status, 0) << drive.err;
        const std::vector<std::string> times = timestamps(drive.out);
        ASSERT_FALSE(times.empty());
        for (const std::string& time : times) {
            ASSERT_EQ(time.substr(0, 11), "2026-12-22T") << time;
        }
    }
}

TEST(Replay, SaysWhyAReceiverOfAnotherKindGaveNoFix) {
    TemporaryFolder folder;
    // A multi-constellation receiver: GN talker, no proprietary sentence.
    const std::string text = nmeaSentence("GNGGA,120000.00,4807.038,N,01131.000,E,1,08,0.9,545.4,M,47.0,M,,") +
                             nmeaSentence("GNRMC,120000.00,A,4807.038,N,01131.000,E,0.0,0.0,221226,,,A") +
                             nmeaSentence("GPGSV,1,1,01,02,62,048,49") +
                             "$GPGSA,A,1,,,,,,,,,,,,,,,*00\r\n";  // its checksum is 1E
    write(folder.path() / "gn.nmea", text);
    const std::string store = (folder.path() / "s.store").string();
    const Finished run = runSim({"--store", store, (folder.path() / "gn.nmea").string()});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("no $PZXFI sentence came"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("4 sentences read, 2 of other talkers"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("4 deliveries, 0 data events, 0 state changes in "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find(" s; 1 sentence dropped for a checksum that did not hold\n"),
              std::string::npos)
        << run.out;
    // The records' summary counts what the lines say.
    const Finished counted =
        runSim({"--json", "--store", store, (folder.path() / "gn.nmea").string()});
    const json summary = records(counted.out).back();
    EXPECT_EQ(summary["sentences"], 4) << summary;
    EXPECT_EQ(summary["other_talker_sentences"], 2) << summary;
    EXPECT_EQ(summary["checksum_failures"], 1) << summary;
    // The modem's own text says nothing of the kind.
    const Finished drive = runSim({"--store", store});
    EXPECT_EQ(drive.err, "");
}

// Receivers of other kinds, recorded years ago: each run says why nothing was
// reported, and what --poll reads is dated by the capture's first RMC.
TEST(Replay, RealCapturesSayWhyAndCarryTheirOwnDates) {
    if (!fs::is_directory(nmeaFolder)) {
        GTEST_SKIP() << "no receiver captures at " << nmeaFolder;
    }
    TemporaryFolder folder;
    const std::string store = (folder.path() / "s.store").string();
    std::size_t captures = 0;
    for (const auto& entry : fs::directory_iterator(nmeaFolder)) {
        if (entry.path().extension() != ".log") {
            continue;
        }
        ++captures;
        SCOPED_TRACE(entry.path().filename().string());
        const Finished run = runSim({"--json", "--poll", "--store", store, entry.path().string()});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.err.find("no $PZXFI sentence came"), std::string::npos) << run.err;
        std::string date;  // the first RMC's, as yyyy-mm-dd
        for (const std::string& line : linesOf(readFile(entry.path()))) {
            const std::optional<Sentence> rmc = parseSentence(line);
            if (rmc && rmc->tag.size() == 5 && rmc->tag.substr(2) == "RMC" &&
                rmc->fields.size() > 8 && rmc->fields[8].size() == 6) {
                const std::string& ddmmyy = rmc->fields[8];
                date = "20" + ddmmyy.substr(4, 2) + "-" + ddmmyy.substr(2, 2) + "-" +
                       ddmmyy.substr(0, 2);
                break;
            }
        }
        for (const json& fields : recordsOf(records(run.out), "fields")) {
            if (fields["timestamp"].is_string() && !date.empty()) {
                EXPECT_EQ(fields["timestamp"].get<std::string>().substr(0, 10), date);
                break;
            }
        }
        // A time of day no clock shows is no time: nothing is dated by the zero
        // FILETIME.
        for (const json& record : records(run.out)) {
            if (record.contains("timestamp") && record["timestamp"].is_string()) {
                EXPECT_NE(record["timestamp"].get<std::string>().rfind("1601-", 0), 0u)
                    << record.dump();
            }
        }
    }
    EXPECT_GT(captures, 0u);
}

TEST(Replay, ReadsGzipAndRefusesWhatIsNeitherTextNorGzip) {
    TemporaryFolder folder;
    const std::string plain = readFile(drivePath);
    const fs::path packed = folder.path() / "drive.nmea.gz";
    gzFile file = gzopen(packed.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, plain.data(), static_cast<unsigned>(plain.size())),
              static_cast<int>(plain.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
    const std::string store = (folder.path() / "s.store").string();
    const Finished expected = runSim({"--json", "--store", store, drivePath});
    ASSERT_EQ(expected.status, 0);
    const auto withoutSummary = [](const std::string& out) {
        return out.substr(0, out.rfind("{\"class\":\"summary\""));
    };
    const Finished fromFile = runSim({"--json", "--store", store, packed.string()});
    EXPECT_EQ(fromFile.status, 0) << fromFile.err;
    EXPECT_EQ(withoutSummary(fromFile.out), withoutSummary(expected.out));
    const Finished fromPipe = runSim({"--json", "--store", store, "-"}, readFile(packed));
    EXPECT_EQ(fromPipe.status, 0) << fromPipe.err;
    EXPECT_EQ(withoutSummary(fromPipe.out), withoutSummary(expected.out));

    std::string binary(3000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>((i * 7919) % 251);
    }
    write(folder.path() / "image.bin", binary);
    std::string cutGzip = readFile(packed).substr(0, 10) + std::string(100, '\x01');
    write(folder.path() / "broken.gz", cutGzip);
    const struct {
        const char* name;
        std::string before;  // the path
        std::string after;
    } refusals[] = {
        {"image.bin", "torven-sim: capture ", " is neither NMEA text nor gzip-compressed text\n"},
        // A gzip whose data is damaged is told apart from what is no capture at all.
        {"broken.gz", "torven-sim: cannot read capture ", ": the gzip data is damaged\n"},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        const std::string path = (folder.path() / refusal.name).string();
        const Finished refused = runSim({"--store", store, path});
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, refusal.before + path + refusal.after);
    }
    // Through a pipe it is found only as it comes: refused all the same.
    const Finished piped = runSim({"--store", store, "-"}, binary);
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("capture standard input is neither NMEA text nor gzip"),
              std::string::npos)
        << piped.err;
}

TEST(Replay, AnInterruptedReplayEndsWithItsSummaryAndStatus130) {
    TemporaryFolder folder;
    SimProcess run({"--json", "--realtime", "--store", (folder.path() / "s.store").string()});
    std::string line;
    // The first fix comes three seconds in.
    ASSERT_TRUE(run.readLine(line, std::chrono::seconds(30)));  // properties
    ASSERT_TRUE(run.readLine(line, std::chrono::seconds(30)));  // READY
    run.interrupt();
    const Finished ended = run.finish();
    EXPECT_EQ(ended.status, 130) << ended.err;
    const std::vector<json> summary = recordsOf(records(ended.out), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["interrupted"], true);
    EXPECT_FALSE(summary[0].contains("unframed_lines"));

    // The table says so in words, and counts in English.
    write(folder.path() / "one.nmea", second("120000.00", "221226"));
    const Finished one = runSim({"--store", (folder.path() / "s.store").string(),
                                 (folder.path() / "one.nmea").string()});
    EXPECT_NE(one.out.find("\n3 deliveries, 1 data event, 1 state change in "), std::string::npos)
        << one.out;
}

TEST(Replay, AStoreInAFolderThatIsNotThereIsRefusedAndAFailedRunLeavesNoStore) {
    TemporaryFolder folder;
    const std::string missing = (folder.path() / "nowhere" / "s.store").string();
    const Finished refused = runSim({"--store", missing});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "torven-sim: cannot keep the property store " + missing +
                               ": there is no folder " + (folder.path() / "nowhere").string() +
                               "\n");
    EXPECT_FALSE(fs::exists(folder.path() / "nowhere"));
    // Runs that fail before the sensor has started: no store, no lock left behind.
    const fs::path store = folder.path() / "new.store";
    for (const std::vector<std::string>& failing :
         {std::vector<std::string>{"--gpx", "/nonexistent/t.gpx"},
          {"--svg", "/nonexistent/d.svg"},
          {"/nonexistent/drive.nmea"},
          {"--module", "/nonexistent/TorvenLocation.so"}}) {
        std::vector<std::string> arguments{"--store", store.string()};
        arguments.insert(arguments.end(), failing.begin(), failing.end());
        const Finished failed = runSim(arguments);
        EXPECT_EQ(failed.status, 1) << failing.back();
        EXPECT_FALSE(fs::exists(store)) << failing.back();
        EXPECT_FALSE(fs::exists(store.string() + ".lock")) << failing.back();
    }
}

TEST(Replay, HelpReadsCleanly) {
    const Finished help = runSim({"--help"});
    ASSERT_EQ(help.status, 0);
    EXPECT_EQ(help.out.find("Excludes"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find("Needs"), std::string::npos) << help.out;
    EXPECT_EQ(help.out.find(TORVEN_PROJECT_ROOT), std::string::npos) << "no build paths";
    EXPECT_NE(help.out.find("--svg FILE"), std::string::npos);
}

// A capture that cannot be read to its end fails the run, after what came before it:
// a gzip cut short or with a damaged check, too large to be read through first. A
// small one is refused before anything is printed (ReadsGzipAndRefuses...).
TEST(Replay, AGzipThatCannotBeReadToItsEndFailsTheRun) {
    TemporaryFolder folder;
    std::string plain;
    for (int copy = 0; copy < 20; ++copy) {
        plain += readFile(drivePath);  // some 500 KB packed
    }
    const fs::path packed = folder.path() / "long.nmea.gz";
    gzFile file = gzopen(packed.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(gzwrite(file, plain.data(), static_cast<unsigned>(plain.size())),
              static_cast<int>(plain.size()));
    ASSERT_EQ(gzclose(file), Z_OK);
    const std::string whole = readFile(packed);
    ASSERT_GT(whole.size() * 8 / 10, 256u * 1024) << "too small to be read through before the run";
    std::string badCheck = whole;
    badCheck[badCheck.size() - 8] ^= 0x5a;  // the CRC-32, past the first MiB of text
    const struct {
        const char* legend;
        std::string bytes;
        std::string says;
    } cases[] = {
        {"cut at 80 %", whole.substr(0, whole.size() * 8 / 10), "the gzip data is cut short"},
        {"a damaged check", badCheck, "the gzip data is damaged"},
    };
    const std::string store = (folder.path() / "s.store").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        const fs::path capture = folder.path() / "damaged.nmea.gz";
        write(capture, c.bytes);
        const Finished run = runSim({"--json", "--store", store, capture.string()});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "torven-sim: reading " + capture.string() + " stopped: " + c.says + "\n");
        const std::vector<json> all = records(run.out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
        EXPECT_GT(all.back()["data_events"].get<int>(), 1000) << "what came before is replayed";
    }
}

// A line without its end, however long, is held only as far as the driver's framing
// can use it. ASan is told to refuse any allocation past 16 MiB, which a line held
// whole (or a read inflated whole) needs.
TEST(Replay, ALineWithoutItsEndIsHeldOnlyAsFarAsTheDriverCanUseIt) {
#ifndef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "only an AddressSanitizer build caps the size of an allocation";
#else
    TemporaryFolder folder;
    const std::string mebibyte(1 << 20, ' ');
    const fs::path packed = folder.path() / "spaces.gz";
    gzFile file = gzopen(packed.c_str(), "wb9");
    ASSERT_NE(file, nullptr);
    for (int i = 0; i < 48; ++i) {
        ASSERT_EQ(gzwrite(file, mebibyte.data(), static_cast<unsigned>(mebibyte.size())),
                  static_cast<int>(mebibyte.size()));
    }
    ASSERT_EQ(gzclose(file), Z_OK);
    std::string spaces;
    for (int i = 0; i < 24; ++i) {
        spaces += mebibyte;
    }
    const char* const given = std::getenv("ASAN_OPTIONS");
    const std::string before = given != nullptr ? given : "";
    setenv("ASAN_OPTIONS", (before + ":max_allocation_size_mb=16").c_str(), 1);
    const std::string store = (folder.path() / "s.store").string();
    const Finished inflated = runSim({"--json", "--store", store, packed.string()});
    const Finished piped = runSim({"--json", "--store", store, "-"}, spaces);
    if (given != nullptr) {
        setenv("ASAN_OPTIONS", before.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    for (const Finished* run : {&inflated, &piped}) {
        EXPECT_EQ(run->status, 0) << run->err;
        EXPECT_EQ(run->err, "");
        const std::vector<json> all = records(run->out);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back()["class"], "summary");
    }
#endif
}

// A progress line, rewritten in place, only on a terminal: script(1) gives the run
// one, a plain redirection does not.
TEST(Replay, ShowsProgressOnATerminalOnly) {
    if (findProgram("script").empty()) {
        GTEST_SKIP() << "script(1) is not installed (Debian's bsdutils)";
    }
    TemporaryFolder folder;
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += second("12000" + std::to_string(i) + ".00", "221226", 4807.038 + i * 0.01);
    }
    write(folder.path() / "slow.nmea", text);  // three seconds at its own pace
    const Finished onTerminal = runShell(
        "script -qec '{sim} --store s.store --realtime slow.nmea >out.txt' /dev/null", folder.path());
    EXPECT_EQ(onTerminal.status, 0) << onTerminal.out << onTerminal.err;
    EXPECT_NE(onTerminal.out.find("\r\033[Kreplaying"), std::string::npos) << onTerminal.out;
    EXPECT_NE(onTerminal.out.find("sentences/s"), std::string::npos) << onTerminal.out;
    const Finished inFile =
        runShell("{sim} --store s.store --realtime slow.nmea >out.txt 2>err.txt", folder.path());
    EXPECT_EQ(inFile.status, 0);
    EXPECT_EQ(readFile(folder.path() / "err.txt"), "");
}

// On a terminal that also shows the records, the progress line gives way to each of
// them (it is cleared first, so that no record runs on from it) and fits the
// terminal's width, so that it never wraps.
TEST(Replay, TheProgressLineGivesWayToTheRecordsAndFitsTheTerminal) {
    if (findProgram("script").empty()) {
        GTEST_SKIP() << "script(1) is not installed (Debian's bsdutils)";
    }
    TemporaryFolder folder;
    std::string text;
    for (int i = 0; i < 6; ++i) {
        text += second("12000" + std::to_string(i) + ".00", "221226", 4807.038 + i * 0.01);
    }
    write(folder.path() / "slow.nmea", text);  // five seconds at its own pace
    const Finished onTerminal = runShell(
        "script -qec 'stty cols 30; {sim} --store s.store --realtime slow.nmea' /dev/null",
        folder.path());
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.out << onTerminal.err;
    const std::string& shown = onTerminal.out;
    std::size_t progressLines = 0;
    for (std::size_t at = shown.find("\033[Kreplaying"); at != std::string::npos;
         at = shown.find("\033[Kreplaying", at + 1)) {
        ++progressLines;
        const std::size_t end = shown.find_first_of("\r\n\033", at + 3);
        EXPECT_LT(end - (at + 3), 30u) << "wider than the terminal: " << shown.substr(at + 3, end - at - 3);
    }
    EXPECT_GT(progressLines, 0u) << shown;
    // What a line shows is what follows its last carriage return.
    std::size_t rows = 0;
    for (std::size_t start = 0, end = shown.find('\n'); end != std::string::npos;
         start = end + 1, end = shown.find('\n', start)) {
        const std::string line = shown.substr(start, end - start);
        const std::size_t back = line.rfind('\r', line.size() >= 1 ? line.size() - 2 : 0);
        std::string seen = back == std::string::npos ? line : line.substr(back + 1);
        EXPECT_EQ(seen.find("sentences/s"), std::string::npos) << "a record ran on from it: " << seen;
        if (seen.rfind("\033[K", 0) == 0) {
            seen.erase(0, 3);
        }
        rows += seen.rfind("data ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(rows, 6u) << shown;
}

// One fix a second from 12:00:00 (or to it, backwards), east of a longitude that may
// pass the antimeridian, as GGA, RMC and the proprietary sentence.
std::string drive(int fixes, double firstLongitude, double eastPerFix, bool backwards = false) {
    std::string text;
    for (int i = 0; i < fixes; ++i) {
        const int at = 12 * 3600 + (backwards ? fixes - 1 - i : i);
        char time[16];
        std::snprintf(time, sizeof time, "%02d%02d%02d.00", at / 3600 % 24, at / 60 % 60, at % 60);
        double longitude = std::remainder(firstLongitude + eastPerFix * i, 360.0);
        const char hemisphere = longitude < 0 ? 'W' : 'E';
        longitude = std::fabs(longitude);
        char position[64];
        std::snprintf(position, sizeof position, "1000.000,N,%03d%06.3f,%c",
                      static_cast<int>(longitude), (longitude - std::floor(longitude)) * 60, hemisphere);
        text += nmeaSentence(std::string("GPGGA,") + time + "," + position + ",1,08,0.9,545.4,M,47.0,M,,") +
                nmeaSentence(std::string("GPRMC,") + time + ",A," + position + ",000.0,000.0,221226,,,A") +
                nmeaSentence(std::string("PZXFI,") + time + "," + position + ",545.4,5.0");
    }
    return text;
}

// The numbers of every "x y" pair in the d attributes of the paths drawn at this
// stroke width.
std::vector<std::pair<double, double>> pathPoints(const std::string& svg, const std::string& width) {
    std::vector<std::pair<double, double>> points;
    const std::string start = "stroke-width=\"" + width + "\" d=\"";
    for (std::size_t at = svg.find(start); at != std::string::npos; at = svg.find(start, at + 1)) {
        std::istringstream d(svg.substr(at + start.size(), svg.find('"', at + start.size()) -
                                                               (at + start.size())));
        char command = 0;
        double x = 0;
        double y = 0;
        while (d >> command >> x >> y) {
            points.emplace_back(x, y);
        }
    }
    return points;
}

// The picture of any drive stays in its frame and readable: one across the
// antimeridian is drawn around its own middle, one whose dates go backwards spans its
// time strip, and a long one is thinned to what a picture can show.
TEST(Replay, ThePictureOfAnyDriveStaysInItsFrame) {
    TemporaryFolder folder;
    const std::string store = (folder.path() / "s.store").string();
    const auto picture = [&](const std::string& capture) {
        write(folder.path() / "crafted.nmea", capture);
        const fs::path svg = folder.path() / "crafted.svg";
        const Finished run = runSim({"--store", store, "--clock", fixedClock, "--svg", svg.string(),
                                     (folder.path() / "crafted.nmea").string()});
        EXPECT_EQ(run.status, 0) << run.err;
        return readFile(svg);
    };
    {
        SCOPED_TRACE("44 km across the antimeridian");
        const std::string svg = picture(drive(41, 179.8, 0.01));
        std::smatch bar;
        ASSERT_TRUE(std::regex_search(svg, bar, std::regex(">([0-9.]+) (k?m)</text>")));
        const double metres = std::stod(bar[1]) * (bar[2] == "km" ? 1000 : 1);
        EXPECT_LE(metres, 20000) << "the scale bar of a 44 km drive";
        EXPECT_TRUE(std::regex_search(svg, std::regex("fixes around 10, -?180;"))) << svg.substr(0, 2000);
        for (const auto& [x, y] : pathPoints(svg, "2")) {
            EXPECT_TRUE(x >= 40 && x <= 860 && y >= 40 && y <= 520) << x << " " << y;
        }
    }
    {
        SCOPED_TRACE("dates going backwards");
        const std::string svg = picture(drive(10, 11.5, 0.001, true));
        // The first fix is dated 12:00:09, the earliest nine seconds before it.
        EXPECT_NE(svg.find(">2026-12-22 12:00:00 UTC</text>"), std::string::npos)
            << "the earliest, before the first, with its date";
        EXPECT_NE(svg.find("\">12:00:09</text>"), std::string::npos) << "the latest";
        EXPECT_NE(svg.find(">start 12:00:09</text>"), std::string::npos);
        EXPECT_NE(svg.find(">end 12:00:00</text>"), std::string::npos);
        // Nine seconds: a mark every two, on the clock's even seconds.
        for (const char* mark : {">12:00:00<", ">12:00:04<", ">12:00:08<"}) {
            EXPECT_NE(svg.find(std::string("text-anchor=\"middle\"") + mark), std::string::npos)
                << mark;
        }
        EXPECT_EQ(svg.find("text-anchor=\"middle\">12:00:09<"), std::string::npos);
        const auto strip = pathPoints(svg, "1.5");
        ASSERT_FALSE(strip.empty());
        for (const auto& [x, y] : strip) {
            EXPECT_TRUE(x >= 40 && x <= 860) << "outside the time strip: " << x;
        }
    }
    {
        // Before, the scale bar said 0.2 m and each circle was thousands of pixels wide.
        SCOPED_TRACE("three fixes at one spot, 5 m and 6 m from it");
        std::string still;
        for (const char* second : {"00", "01", "02"}) {
            const std::string time = std::string("1200") + second + ".00";
            still += nmeaSentence("GPGGA," + time + ",4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,47.0,M,,") +
                     nmeaSentence("GPRMC," + time + ",A,4807.0380,N,01131.0000,E,0.0,0.0,221226,,,A") +
                     nmeaSentence("PZXFI," + time + ",4807.038,N,01131.000,E,545.4," +
                                (second[1] == '1' ? "6.0" : "5.0"));
        }
        const std::string svg = picture(still);
        std::smatch bar;
        ASSERT_TRUE(std::regex_search(svg, bar, std::regex(">([0-9.]+) m</text>")));
        EXPECT_GE(std::stod(bar[1]), 1) << "a scale bar of metres";
        const std::regex circle("<circle cx=\"([0-9.-]+)\" cy=\"([0-9.-]+)\" r=\"([0-9.]+)\"/>");
        std::size_t circles = 0;
        double widest = 0;
        for (auto it = std::sregex_iterator(svg.begin(), svg.end(), circle);
             it != std::sregex_iterator(); ++it) {
            const double x = std::stod((*it)[1]);
            const double y = std::stod((*it)[2]);
            const double r = std::stod((*it)[3]);
            EXPECT_TRUE(x - r >= 39.9 && x + r <= 860.1 && y - r >= 39.9 && y + r <= 520.1)
                << "a circle out of the map: " << it->str();
            widest = std::max(widest, r);
            ++circles;
        }
        EXPECT_EQ(circles, 3u);
        EXPECT_GT(widest, 200) << "the largest fills the map's height";
        EXPECT_NE(svg.find("<g clip-path=\"url(#map-frame)\">"), std::string::npos);
        EXPECT_NE(svg.find(">a fix throughout</text>"), std::string::npos);
    }
    {
        SCOPED_TRACE("10,000 fixes");
        const std::string svg = picture(drive(10000, 11.5, 0.0001));
        const auto elements = std::count(svg.begin(), svg.end(), '<');
        EXPECT_LE(elements, 5100) << "thinned to what a picture can show";
        EXPECT_NE(svg.find("10000 fixes around"), std::string::npos) << "every fix is counted";
        const auto track = pathPoints(svg, "2");
        ASSERT_GE(track.size(), 2u);
        EXPECT_NEAR(track.front().first, 40, 1) << "from the first fix";
        EXPECT_NEAR(track.back().first, 860, 1) << "to the last";
    }
}

// A port on ::1 nobody listens on just now; 0 when this machine has no IPv6 loopback.
unsigned closedIpv6Port() {
    const int fd = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return bound ? ntohs(address.sin6_port) : 0;
}

TEST(Replay, AnIpv6PeerPrintsInBrackets) {
    const unsigned port = closedIpv6Port();
    if (port == 0) {
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    TemporaryFolder folder;
    const std::string store = (folder.path() / "s.store").string();
    const Finished unreachable =
        runSim({"--store", store, "--once", "--source", "tcp:[::1]:" + std::to_string(port)});
    EXPECT_EQ(unreachable.status, 1);
    EXPECT_NE(unreachable.err.find("cannot connect to [::1]:" + std::to_string(port) + ":"),
              std::string::npos)
        << unreachable.err;
    SimProcess served({"--store", store, "--gpsd", "[::1]:0", "--wait-clients", "1"});
    std::string line;
    ASSERT_TRUE(served.readErrorLine(line, std::chrono::seconds(30)));
    EXPECT_TRUE(std::regex_match(line, std::regex("torven-sim: serving gpsd clients on \\[::1\\]:[1-9][0-9]*")))
        << line;
    served.interrupt();
    served.finish();
}

// The PNG rsvg-convert makes, as rows of RGBA pixels.
struct Picture {
    unsigned width = 0;
    unsigned height = 0;
    unsigned channels = 4;              // RGB or RGBA
    std::vector<unsigned char> pixels;  // row by row
};

unsigned bigEndian(const unsigned char* bytes) {
    return (unsigned{bytes[0]} << 24) | (unsigned{bytes[1]} << 16) | (unsigned{bytes[2]} << 8) |
           bytes[3];
}

// Enough of PNG for what rsvg-convert writes: 8-bit RGB or RGBA, not interlaced.
std::optional<Picture> readPng(const std::string& file) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() < 33 || std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) != 0) {
        return std::nullopt;
    }
    Picture picture;
    std::string packed;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        const unsigned length = bigEndian(bytes + at);
        const std::string type(file, at + 4, 4);
        if (type == "IHDR") {
            picture.width = bigEndian(bytes + at + 8);
            picture.height = bigEndian(bytes + at + 12);
            if (bytes[at + 16] != 8 || (bytes[at + 17] != 2 && bytes[at + 17] != 6) ||
                bytes[at + 20] != 0) {
                return std::nullopt;
            }
            picture.channels = bytes[at + 17] == 6 ? 4 : 3;
        } else if (type == "IDAT") {
            packed.append(file, at + 8, length);
        }
        at += 12 + length;
    }
    const std::size_t pixel = picture.channels;
    const std::size_t stride = std::size_t{picture.width} * pixel;
    std::vector<unsigned char> raw((stride + 1) * picture.height);
    uLongf size = static_cast<uLongf>(raw.size());
    if (uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        size != raw.size()) {
        return std::nullopt;
    }
    picture.pixels.resize(stride * picture.height);
    for (unsigned row = 0; row < picture.height; ++row) {
        const unsigned char filter = raw[row * (stride + 1)];
        const unsigned char* in = &raw[row * (stride + 1) + 1];
        unsigned char* out = &picture.pixels[row * stride];
        const unsigned char* up = row > 0 ? out - stride : nullptr;
        for (std::size_t i = 0; i < stride; ++i) {
            const int a = i >= pixel ? out[i - pixel] : 0;
            const int b = up != nullptr ? up[i] : 0;
            const int c = i >= pixel && up != nullptr ? up[i - pixel] : 0;
            int predicted = 0;
            switch (filter) {
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                const int p = a + b - c;
                const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                predicted = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
                break;
            }
            default: break;
            }
            out[i] = static_cast<unsigned char>(in[i] + predicted);
        }
    }
    return picture;
}

TEST(Replay, DrawsTheDriveAsAnSvgARealRendererShows) {
    const std::string renderer = findProgram("rsvg-convert");
    if (renderer.empty()) {
        GTEST_SKIP() << "rsvg-convert is not installed (Debian's librsvg2-bin; tools/setup installs it)";
    }
    TemporaryFolder folder;
    const Finished drawn = runShell("{sim} --store s.store --svg drive.svg >/dev/null && " +
                                        renderer + " -o drive.png drive.svg",
                                    folder.path());
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    const std::string svg = readFile(folder.path() / "drive.svg");
    EXPECT_EQ(svg.find("href"), std::string::npos) << "self-contained";
    EXPECT_GT(std::count(svg.begin(), svg.end(), '\n'), 500) << "a circle for each fix";
    EXPECT_NE(svg.find("class=\"initializing\""), std::string::npos) << "the tunnel is marked";
    EXPECT_NE(svg.find(">2026-12-22 12:30:03 UTC</text>"), std::string::npos) << "the date";
    EXPECT_TRUE(std::regex_search(svg, std::regex(">no fix for [0-9]+ s, 12:3[0-9]:[0-9]{2} to "
                                                  "12:3[0-9]:[0-9]{2}</text>")))
        << "the tunnel in the legend, with its length";
    const std::optional<Picture> picture = readPng(readFile(folder.path() / "drive.png"));
    ASSERT_TRUE(picture);
    ASSERT_GT(picture->width, 100u);
    // The track's colour, in the map above the time strip: its columns span the width.
    unsigned left = picture->width;
    unsigned right = 0;
    std::size_t inked = 0;
    for (unsigned row = 0; row < picture->height; ++row) {
        for (unsigned column = 0; column < picture->width; ++column) {
            const unsigned char* pixel =
                &picture->pixels[(std::size_t{row} * picture->width + column) * picture->channels];
            inked += pixel[0] < 200 || pixel[1] < 200 || pixel[2] < 200 ? 1 : 0;
            if (row < picture->height * 2 / 3 && pixel[0] < 40 && pixel[1] < 70 && pixel[2] > 70 &&
                pixel[2] < 120) {
                left = std::min(left, column);
                right = std::max(right, column);
            }
        }
    }
    EXPECT_GT(inked, std::size_t{picture->width} * picture->height / 100) << "not blank";
    EXPECT_LT(left, picture->width / 10);
    EXPECT_GT(right, picture->width * 9 / 10);
}

}  // namespace
}  // namespace e2e
