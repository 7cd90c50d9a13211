#include "cli/Options.h"

#include "cli/OptionTable.h"
#include "run/Modem.h"
#include "run/Text.h"
#include "sinks/gpsd/GpsdLimits.h"

#include <CLI/CLI.hpp>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sim {
namespace {

constexpr unsigned longestCut = 65536;  // the position library's limit
constexpr std::size_t longestInstanceId = 1023;

const char* const description =
    "Runs the location driver module in the framework host and prints what an\n"
    "application of its sensor sees: the properties, every state change and every\n"
    "data report, from an NMEA capture (replayed in lockstep unless --realtime) or a\n"
    "live source.";

const char* const footer =
    "Exit status: 0 on success, 130 for a replay cut short by Ctrl-C, 2 for a usage\n"
    "error, 1 for a failure.\n"
    "Examples:\n"
    "  torven-sim                                the bundled sample drive\n"
    "  torven-sim --json capture.nmea.gz         JSON Lines from a capture\n"
    "  torven-sim --svg drive.svg                a picture of the drive\n"
    "  torven-sim --source tcp:localhost:10110   a TCP feed, until Ctrl-C\n"
    "  torven-sim --gpsd 2947 --wait-clients 1   the sample drive for one gpsd client";

std::optional<unsigned> number(const std::string& text, unsigned lowest, unsigned highest) {
    unsigned value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, failure] = std::from_chars(text.data(), end, value);
    if (text.empty() || failure != std::errc() || stop != end || value < lowest ||
        value > highest) {
        return std::nullopt;
    }
    return value;
}

void applyChunking(const std::string& text, Options& options) {
    if (text == "line") {
        options.chunking = Chunking::Lines;
    } else if (text == "random") {
        options.chunking = Chunking::Random;
    } else if (const auto bytes = number(text, 1, longestCut)) {
        options.chunking = Chunking::Bytes;
        options.chunkBytes = *bytes;
    } else {
        throw CLI::ValidationError("--chunk",
                                   "expected line, random or a number of bytes from 1 to " +
                                       std::to_string(longestCut) + ", not \"" + text + "\"");
    }
}

bool validBaud(const std::string& text) {
    static const unsigned rates[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                     57600, 115200, 230400, 460800, 921600};
    const auto baud = number(text, 1, 921600);
    return baud && std::find(std::begin(rates), std::end(rates), *baud) != std::end(rates);
}

// The shapes the position library takes; it reports anything it cannot open.
void checkSource(const std::string& source) {
    const auto refuse = [&source](const std::string& why) {
        throw CLI::ValidationError("--source", "\"" + source + "\": " + why);
    };
    if (source.rfind("serial:", 0) == 0) {
        const std::string rest = source.substr(7);
        const size_t at = rest.rfind('@');
        if (rest.substr(0, at).empty()) {
            refuse("expected serial:PATH[@BAUD]");
        }
        if (at != std::string::npos && !validBaud(rest.substr(at + 1))) {
            refuse("the baud rate is not one of 1200, 2400, ... 921600");
        }
        return;
    }
    if (source.rfind("tcp:", 0) == 0) {
        const std::string rest = source.substr(4);
        const size_t colon = rest.rfind(':');
        const bool bracketed = !rest.empty() && rest.front() == '[';
        if (colon == std::string::npos || colon == 0 ||
            (bracketed && (colon < 2 || rest[colon - 1] != ']'))) {
            refuse("expected tcp:HOST:PORT");
        }
        if (!number(rest.substr(colon + 1), 1, 65535)) {
            refuse("the port is not a number from 1 to 65535");
        }
        return;
    }
    refuse("expected serial:PATH[@BAUD] or tcp:HOST:PORT");
}

// A number option's value, said as the reader gave it rather than as the parser
// failed on it.
CLI::Validator wholeNumber(unsigned lowest, unsigned highest) {
    return CLI::Validator(
        [lowest, highest](const std::string& value) -> std::string {
            if (value.empty()) {
                return "the value is empty";
            }
            if (number(value, lowest, highest)) {
                return "";
            }
            return "expected a whole number from " + std::to_string(lowest) + " to " +
                   std::to_string(highest) + ", not \"" + value + "\"";
        },
        "");
}

// An empty value is never what was meant: --gpsd "$PORT" with PORT unset, say.
const CLI::Validator nonEmpty(
    [](const std::string& value) { return value.empty() ? std::string("the value is empty") : ""; },
    "");

// The option table as a reader wants it: each option with its value's shape and its
// default, and no "Needs:" or "Excludes:" running into the description (a usage
// error names them).
class OptionTable : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* option) const override {
        std::string text;
        if (option->get_type_size() != 0) {
            if (!option->get_type_name().empty()) {
                text += " " + get_label(option->get_type_name());
            }
            if (!option->get_default_str().empty()) {
                text += "=" + option->get_default_str();
            }
        }
        return text;
    }
};

bool numericAddress(const std::string& text, int family) {
    unsigned char bytes[16];
    return inet_pton(family, text.c_str(), bytes) == 1;
}

}  // namespace

std::optional<GpsdListen> parseGpsdListen(const std::string& text) {
    GpsdListen listen;
    const std::size_t colon = text.rfind(':');
    std::string port = text;
    if (colon != std::string::npos) {
        std::string address = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
            address = address.substr(1, address.size() - 2);
            if (!numericAddress(address, AF_INET6)) {
                return std::nullopt;
            }
        } else if (!numericAddress(address, AF_INET)) {
            return std::nullopt;
        }
        listen.address = address;
    }
    const auto value = number(port, 0, 65535);
    if (!value) {
        return std::nullopt;
    }
    listen.port = static_cast<std::uint16_t>(*value);
    return listen;
}

std::optional<SYSTEMTIME> parseClock(const std::string& text) {
    static const std::string shape = "dddd-dd-ddTdd:dd:ddZ";  // d: a digit
    if (text.size() != shape.size()) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) {
            return std::nullopt;
        }
    }
    const auto part = [&text](std::size_t at, std::size_t length) {
        return static_cast<WORD>(std::stoi(text.substr(at, length)));
    };
    SYSTEMTIME time{};
    time.wYear = part(0, 4);
    time.wMonth = part(5, 2);
    time.wDay = part(8, 2);
    time.wHour = part(11, 2);
    time.wMinute = part(14, 2);
    time.wSecond = part(17, 2);
    // The platform's conversion knows the calendar, and which days are impossible.
    FILETIME check{};
    if (!SystemTimeToFileTime(&time, &check)) {
        return std::nullopt;
    }
    FileTimeToSystemTime(&check, &time);  // fills in the day of the week
    return time;
}

Parsed parseCommandLine(int argc, char** argv) {
    Options options;
    options.capture = TORVEN_DEFAULT_CAPTURE;
    options.module = TORVEN_DEFAULT_MODULE;
    options.instanceId = defaultInstanceId;
    std::string chunking = "line";
    std::string clock;
    std::string trace;
    std::string gpsd;
    bool noSubscribe = false;

    CLI::App app(description, "torven-sim");
    app.footer(footer);
    app.set_version_flag("--version", std::string("torven-sim ") + TORVEN_SIM_VERSION);
    app.formatter(std::make_shared<OptionTable>());
    app.get_formatter()->column_width(30);

    CLI::Option* capture =
        app.add_option("CAPTURE", options.capture,
                       "NMEA capture to replay (text or gzip), - for\n"
                       "standard input (default: the sample drive)");
    capture->type_name("");
    CLI::Option* source = app.add_option(
        "--source", options.source, "a live source instead:\nserial:PATH[@BAUD] or tcp:HOST:PORT");
    source->type_name("SOURCE");
    source->excludes(capture);
    app.add_flag("--realtime", options.realtime, "pace a replay by the sentences' own times")
        ->excludes(source);
    app.add_flag("--once", options.once,
                 "with --source: end the run when the stream\nends, instead of reconnecting")
        ->needs(source);
    app.add_flag("--emulate-modem", options.emulateModem,
                 "turn an ordinary receiver's NMEA into the modem's:\n"
                 "GP talkers, and a $PZXFI made from each GGA");
    app.add_option("--chunk", chunking, "how deliveries are cut: line, random or N bytes")
        ->type_name("line|random|N")
        ->default_str("line");
    app.add_option("--seed", options.seed, "the random cutting's seed")
        ->check(wholeNumber(0, std::numeric_limits<std::uint32_t>::max()))
        ->type_name("N")
        ->default_str("0");
    app.add_option("--chunk-max", options.randomCutMax, "the longest random cut, in bytes")
        ->type_name("N")
        ->check(wholeNumber(1, longestCut))
        ->default_str("20");
    app.add_flag("--json", options.json, "JSON Lines instead of the readable table");
    app.add_flag("--poll", options.poll, "read every data field after each delivery");
    app.add_option("--clock", clock, "fix the system clock at this instant (a replay\n"
                   "otherwise follows its capture's dates)")
        ->type_name("YYYY-MM-DDTHH:MM:SSZ");
    app.add_option("--store", options.store, "the device's property store")->type_name("FILE");
    app.add_option("--instance-id", options.instanceId, "the device instance identifier")
        ->type_name("ID")
        ->default_str(defaultInstanceId);
    app.add_flag("--no-subscribe", noSubscribe, "connect without subscribing to events");
    app.add_option("--gpx", options.gpx, "also write each reported fix to a GPX 1.1 track")
        ->type_name("FILE");
    app.add_option("--svg", options.svg,
                   "also draw the drive in an SVG picture: the track,\n"
                   "error radii, stretches without a fix, a time strip")
        ->type_name("FILE");
    app.add_option("--trace", trace, "print the driver's trace messages on standard\nerror")
        ->type_name("error|info")
        ->check(CLI::IsMember({"error", "info"}).description(""));
    CLI::Option* gpsdOption =
        app.add_option("--gpsd", gpsd,
                       "also serve gpsd clients here; 127.0.0.1 unless\n"
                       "ADDR is given, port 0 for any free one")
            ->type_name("[ADDR:]PORT");
    app.add_option("--wait-clients", options.waitClients,
                   "with --gpsd: hold the replay until this many\ngpsd clients watch")
        ->type_name("N")
        ->check(wholeNumber(1, static_cast<unsigned>(gpsdMostClients)))
        ->needs(gpsdOption)
        ->excludes(source);
    app.add_option("--gpsd-quiet", options.gpsdQuietSeconds,
                   "with --gpsd: close a client that does not watch\n"
                   "after this many seconds without a request")
        ->type_name("S")
        ->check(wholeNumber(1, 86400))
        ->default_str("30")
        ->needs(gpsdOption);
    app.add_option("--module", options.module,
                   "the driver module to load (default: the one\nthe build made)")
        ->type_name("PATH");

    std::vector<CLI::Option*> lacked;
    for (CLI::Option* option : app.get_options()) {
        if (option->get_items_expected_min() > 0) {
            option->check(nonEmpty);
        }
        const std::vector<std::string>& longNames = option->get_lnames();
        const std::string name = longNames.empty() ? option->get_name(true) : "--" + longNames.front();
        const OptionRow* const row = optionRow(name);
        if (row == nullptr) {
            throw std::logic_error("the option " + name + " is not in the table of options");
        }
        if (!inThisBuild(*row)) {
            lacked.push_back(option);
        }
    }
    // What this build lacks is not offered: --help lists it apart.
    for (CLI::Option* const option : lacked) {
        app.remove_option(option);
    }
    const std::string lackedNote = lackedOptionsNote();
    if (!lackedNote.empty()) {
        app.footer(std::string(footer) + "\n" + lackedNote);
    }
    // Before the parser: an option this build lacks is refused as such, whatever its
    // value, rather than with what the parser would make of it.
    if (const OptionRow* const row = lackedOption(argc, argv)) {
        std::cerr << "torven-sim: " << row->name << " is the Linux build's (" << row->why
                  << "); this " << thisBuild() << " build does not have it (see --help)"
                  << std::endl;
        return Parsed{std::nullopt, 2};
    }

    try {
        app.parse(argc, argv);
        applyChunking(chunking, options);
        if (!clock.empty()) {
            options.clock = parseClock(clock);
            if (!options.clock) {
                throw CLI::ValidationError("--clock",
                                           "expected YYYY-MM-DDTHH:MM:SSZ, a real UTC "
                                           "instant from 1601 to 9999, not \"" +
                                               clock + "\"");
            }
        }
        if (!options.source.empty()) {
            checkSource(options.source);
            options.capture.clear();
        }
        if (!gpsd.empty()) {
            options.gpsd = parseGpsdListen(gpsd);
            if (!options.gpsd) {
                throw CLI::ValidationError("--gpsd",
                                           "expected [ADDR:]PORT with a numeric address "
                                           "(IPv6 in brackets) and a port from 0 to 65535, "
                                           "not \"" +
                                               gpsd + "\"");
            }
        }
        if (options.instanceId.empty()) {
            throw CLI::ValidationError("--instance-id", "the identifier is empty");
        }
        // The framework hands a driver 1,024 characters at most, its terminator one of
        // them; a longer one would fail the device's start.
        if (widened(options.instanceId).size() > longestInstanceId) {
            throw CLI::ValidationError("--instance-id",
                                       "the identifier is longer than " +
                                           std::to_string(longestInstanceId) + " characters");
        }
        // The modem's interface paths are longer still, and the driver finds its
        // adapter by one of them.
        const std::size_t path = longestInterfacePath(widened(options.instanceId));
        if (path > interfacePathCapacity) {
            throw CLI::ValidationError(
                "--instance-id", "the identifier is too long: the modem's interface path made "
                                 "from it would be " +
                                     std::to_string(path) + " characters, and the driver reads " +
                                     std::to_string(interfacePathCapacity) + " at most");
        }
    } catch (const CLI::ParseError& error) {
        if (error.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) {
            return Parsed{std::nullopt, app.exit(error)};
        }
        std::cerr << "torven-sim: " << error.what() << " (see --help)" << std::endl;
        return Parsed{std::nullopt, 2};
    }
    if (!trace.empty()) {
        options.trace = trace == "error" ? TraceLevel::Error : TraceLevel::Info;
    }
    options.subscribe = !noSubscribe;
    return Parsed{std::move(options), 0};
}

}  // namespace sim
