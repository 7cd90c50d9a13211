// Clients that misbehave: each against a run of its own, beside a client that
// watches the whole sample drive. The host answers or drops the bad one, keeps
// serving the other, and ends cleanly.
#include "GpsdClient.h"
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <thread>

namespace e2e {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string watchJson = "?WATCH={\"enable\":true,\"json\":true};\n";

// The ERROR a client is sent, then the end of its connection.
void expectErrorThenEnd(GpsdClient& client, const std::string& says) {
    const json error = client.next();
    EXPECT_EQ(error["class"], "ERROR") << error;
    EXPECT_NE(error.value("message", "").find(says), std::string::npos) << error;
    std::vector<json> rest;
    EXPECT_TRUE(client.readToEnd(rest, 10s)) << "disconnected";
    EXPECT_TRUE(rest.empty()) << rest.front();
}

// A client still served: it is answered.
void expectAnswered(GpsdClient& client) {
    const std::vector<json> answer = client.ask("?VERSION;\n", "VERSION");
    EXPECT_EQ(classesOf(answer).back(), "VERSION");
}

std::string garbage(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string text;
    for (std::size_t i = 0; i < bytes; ++i) {
        // A line end now and then, and every other line starting as a request does,
        // so that much of it is read as requests.
        if (i % 97 == 96) {
            text += '\n';
        } else if (i % 194 == 0) {
            text += '?';
        } else {
            text += static_cast<char>(byte(random));
        }
    }
    return text + "\n";
}

// Fifteen hundred fixes a millisecond apart, each with twelve satellites: more than the
// kernel and the host hold for a client, paced so that a client that reads keeps up
// however busy the machine is.
std::string flood(const TemporaryFolder& folder) {
    const fs::path path = folder.path() / "flood.nmea";
    std::ofstream file(path, std::ios::binary);
    for (int i = 0; i < 1500; ++i) {
        char time[16], latitude[16];
        std::snprintf(time, sizeof time, "1000%02d.%03d", i / 1000, i % 1000);
        std::snprintf(latitude, sizeof latitude, "%.3f", 4807.0 + i * 0.001);
        file << nmeaSentence("GPGSA,A,3,01,02,03,04,05,06,07,08,09,10,11,12,1.8,0.9,1.5")
             << nmeaSentence(std::string("PZXFI,") + time + "," + latitude +
                           ",N,01131.000,E,545.4,5.5");
    }
    return path.string();
}

struct Case {
    const char* legend;
    std::vector<std::string> capture;  // the replay's arguments; none for the drive
    // Before the replay: what the bad client does while the run waits for its
    // watchers. Returns the clients it made, kept open until the witness is done.
    std::function<std::vector<std::unique_ptr<GpsdClient>>(unsigned port)> before;
    // During the replay, once the witness watches; may be empty.
    std::function<void(std::vector<std::unique_ptr<GpsdClient>>&)> during;
    unsigned watchers;  // the witness and those of the bad ones that watch
    const char* err;    // what standard error says of it, "" for nothing
};

std::vector<std::unique_ptr<GpsdClient>> one(unsigned port, int receiveBuffer = 0) {
    std::vector<std::unique_ptr<GpsdClient>> clients;
    clients.push_back(std::make_unique<GpsdClient>(port, receiveBuffer));
    clients.back()->next();  // VERSION
    return clients;
}

TEST(GpsdBadClients, AreAnsweredOrDroppedWhileTheOthersAreServed) {
    const TemporaryFolder folder;
    const std::string longest = "?VERSION;" + std::string(1024 - 9, ';');
    const Case cases[] = {
        {"a line of the longest length is answered",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             EXPECT_EQ(clients[0]->ask(longest + "\n", "VERSION").size(), 1u);
             expectAnswered(*clients[0]);
             return clients;
         },
         nullptr,
         1,
         ""},
        {"a line one byte longer is refused and the client disconnected",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             EXPECT_TRUE(clients[0]->send(longest + ";\n"));
             expectErrorThenEnd(*clients[0], "longer than 1024 bytes");
             return clients;
         },
         nullptr,
         1,
         ""},
        {"a line that never ends",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             EXPECT_TRUE(clients[0]->send(std::string(64 * 1024, 'x')));
             expectErrorThenEnd(*clients[0], "longer than 1024 bytes");
             return clients;
         },
         nullptr,
         1,
         ""},
        {"garbage bytes: an ERROR for each line that starts as a request, silence for the "
         "others, and the client still served",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             const std::string sent = garbage(4000, 7);
             std::size_t requests = 0;
             for (std::size_t at = 0; at < sent.size(); at = sent.find('\n', at) + 1) {
                 const std::size_t first = sent.find_first_not_of("; \t", at);
                 requests += first != std::string::npos && sent[first] == '?' ? 1 : 0;
             }
             EXPECT_GT(requests, 15u);
             EXPECT_TRUE(clients[0]->send(sent));
             const std::vector<json> answer = clients[0]->ask("?VERSION;\n", "VERSION");
             for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
                 EXPECT_EQ(answer[i]["class"], "ERROR") << answer[i];
             }
             EXPECT_EQ(answer.size(), requests + 1);
             return clients;
         },
         nullptr,
         1,
         ""},
        {"a partial line, then gone",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             clients[0]->send("?WATCH={\"ena");
             clients[0]->reset();
             return clients;
         },
         nullptr,
         1,
         ""},
        {"a client that never reads is disconnected once it falls behind",
         {"--realtime", flood(folder)},
         [&](unsigned port) {
             // A small receive buffer, so that the kernel holds little of it.
             auto clients = one(port, 4096);
             clients[0]->send(watchJson);
             return clients;
         },
         nullptr,
         2,
         "fell more than 64 KiB behind; disconnected"},
        {"seventeen clients: the last is refused, and a place once freed is taken",
         {},
         [&](unsigned port) {
             std::vector<std::unique_ptr<GpsdClient>> clients;
             for (int i = 0; i < 15; ++i) {  // the witness comes later, as the sixteenth
                 clients.push_back(std::make_unique<GpsdClient>(port));
                 EXPECT_EQ(clients.back()->next()["class"], "VERSION");
             }
             auto sixteenth = std::make_unique<GpsdClient>(port);
             EXPECT_EQ(sixteenth->next()["class"], "VERSION");
             GpsdClient seventeenth(port);
             expectErrorThenEnd(seventeenth, "Too many clients: 16");
             sixteenth->close();  // its place goes to the witness
             for (auto& client : clients) {
                 expectAnswered(*client);
             }
             return clients;
         },
         nullptr,
         1,
         "refused: 16 clients are connected"},
        {"a client that disconnects in the middle of the stream",
         {},
         [&](unsigned port) {
             auto clients = one(port);
             clients[0]->ask(watchJson, "WATCH");
             return clients;
         },
         [](std::vector<std::unique_ptr<GpsdClient>>& clients) {
             for (int i = 0; i < 10; ++i) {
                 EXPECT_EQ(clients[0]->next()["class"], i % 2 == 0 ? "TPV" : "SKY");
             }
             clients[0]->reset();
         },
         2,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.legend);
        const auto began = std::chrono::steady_clock::now();
        std::vector<std::string> arguments = servedDrive(c.watchers);
        arguments.insert(arguments.end(), c.capture.begin(), c.capture.end());
        ServedRun run(arguments);
        ASSERT_NE(run.port(), 0u);
        std::vector<std::unique_ptr<GpsdClient>> bad = c.before(run.port());

        // A place freed a moment ago may not be free yet: the server learns of it
        // when it reads the end of that connection.
        std::unique_ptr<GpsdClient> connected;
        for (int tries = 0; tries < 100 && !connected; ++tries) {
            connected = std::make_unique<GpsdClient>(run.port());
            if (connected->next()["class"] != "VERSION") {
                connected.reset();
                std::this_thread::sleep_for(20ms);
            }
        }
        ASSERT_TRUE(connected) << "the witness is let in";
        GpsdClient& witness = *connected;
        witness.ask(watchJson, "WATCH");
        if (c.during) {
            c.during(bad);
        }
        std::vector<json> seen;
        EXPECT_TRUE(witness.readToEnd(seen));
        bad.clear();  // or the run would wait a moment for each to close its end
        const Finished finished = run.finish();
        EXPECT_EQ(finished.status, 0) << finished.err;
        {
            SCOPED_TRACE("the witness takes every report\n" + finished.err);
            expectOwed(seen, reportsOwed(records(finished.out)));
        }
        EXPECT_NE(finished.err.find(c.err), std::string::npos) << finished.err;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        EXPECT_LT(took.count(), 60) << "bounded in time";
    }
}

}  // namespace
}  // namespace e2e
