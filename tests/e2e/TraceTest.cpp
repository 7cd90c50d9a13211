// --trace: the driver's messages with their texts on standard error, the records on
// standard output untouched.
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

namespace e2e {
namespace {

TEST(Trace, PrintsTheDriversMessagesWithTheirTexts) {
    TemporaryFolder folder;
    const std::string store = (folder.path() / "store").string();
    const std::vector<std::string> replay{"--json", "--clock", fixedClock, "--store", store};
    const Finished quiet = runSim(replay);
    std::vector<std::string> traced = replay;
    traced.insert(traced.end(), {"--trace", "info"});
    const Finished loud = runSim(traced);
    ASSERT_EQ(loud.status, 0) << loud.err.substr(0, 2000);

    const auto body = [](const std::string& out) { return out.substr(0, out.rfind("duration_s")); };
    EXPECT_EQ(body(loud.out), body(quiet.out)) << "the records do not change";
    std::size_t sentences = 0;
    for (const std::string& line : linesOf(loud.err)) {
        SCOPED_TRACE(line);
        EXPECT_EQ(line.rfind("trace: ", 0), 0u);
        EXPECT_EQ(line.find("no text for this message"), std::string::npos);
        sentences += line.rfind("trace: sentence parsing 10 info: sentence $", 0) == 0;
    }
    EXPECT_EQ(sentences, 4800u) << "every sentence but the line of noise";
    EXPECT_NE(loud.err.find("trace: sensor 65 info: serial port name: Modem NMEA Port (COM5)\n"),
              std::string::npos);
    EXPECT_NE(loud.err.find("trace: sentence parsing 11 info: checksum mismatch: computed "),
              std::string::npos)
        << "the damaged sentence";

    // The error level alone says nothing about a good run.
    traced.back() = "error";
    const Finished errors = runSim(traced);
    EXPECT_EQ(errors.status, 0);
    EXPECT_EQ(errors.err, "");
}

}  // namespace
}  // namespace e2e
