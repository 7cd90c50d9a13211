// fuzz-intake: NMEA text through onNmeaSentence into a live sensor, delivery by
// delivery, as the position library hands it over.
//
// The fuzzer chooses the cuts: every NUL byte of the input ends a delivery (a
// delivery is a C string, so a NUL can never be part of one), and two NULs in a
// row make an empty delivery. A raw receiver capture is a seed as it stands, one
// delivery long. Half the inputs have their checksums repaired first, chosen by a
// hash of the text without its NULs, so that moving a cut never changes which half
// an input is in.
//
// The sensor is subscribed to and holds event handles of its own, so that every
// data-ready and state-changed signal it raises is seen. What must hold:
// - after each delivery, the record invariants;
// - deliveries that complete no sentence with a correct checksum leave every data
//   field as it was;
// - a delivery without a proprietary sentence with a correct checksum signals no
//   event and leaves the state as it was;
// - after the last delivery, the data fields are those the same text leaves in a
//   single delivery (unless a stretch without a line feed outgrows the hold-over
//   limit, where what is dropped depends on the cuts);
// - after each input, the sensor is gone and everything it took is given back.
// Which sentences a delivery completes is worked out here from the bytes alone,
// generously: a line feed completes a sentence from any "$" since the last line
// feed, and a "$" one from the "$" before it up to a carriage return between them,
// so that a cut the framing makes differently can only make the checks weaker,
// never wrong.
#include "SensorHarness.h"

#include "sensor/SentenceCallback.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace torven::fuzz;

// The sentences each delivery completes, as far as the bytes tell.
class CompletedSentences {
public:
    struct Seen {
        bool goodChecksum = false;  // some sentence it completes may pass its checksum
        bool proprietary = false;   // and some such sentence may be the modem's own
    };

    Seen feed(std::string_view delivery) {
        Seen seen;
        for (const char byte : delivery) {
            if (byte == '\n') {
                judge(line, seen);
                line.clear();
                lastStart = std::string::npos;
                continue;
            }
            if (byte == '$' && lastStart != std::string::npos) {
                // A "$" ends the sentence before it; one whose line ended in a
                // carriage return alone is framed up to that carriage return.
                const std::size_t carriageReturn = line.find('\r', lastStart);
                if (carriageReturn != std::string::npos) {
                    judge(std::string_view(line).substr(lastStart, carriageReturn + 1 - lastStart),
                          seen);
                }
            }
            if (byte == '$') {
                lastStart = line.size();
            }
            line.push_back(byte);
        }
        return seen;
    }

private:
    // text is a line between two line feeds, or a sentence ended by the next "$". A
    // sentence framed in it runs from one of its "$" to its end; the checksum digits
    // are those after its last "*", with white space around them, and the sum runs
    // from after the "$" to that "*".
    static void judge(std::string_view text, Seen& seen) {
        const std::size_t star = text.rfind('*');
        if (star == std::string::npos) {
            return;
        }
        std::string_view digits = text.substr(star + 1);
        constexpr std::string_view whiteSpace = " \t\r\n\v\f";
        const std::size_t first = digits.find_first_not_of(whiteSpace);
        if (first == std::string_view::npos) {
            return;
        }
        digits = digits.substr(first, digits.find_last_not_of(whiteSpace) - first + 1);
        if (digits.size() != 2 || hexValue(digits[0]) < 0 || hexValue(digits[1]) < 0) {
            return;
        }
        const unsigned expected =
            static_cast<unsigned>(hexValue(digits[0]) * 16 + hexValue(digits[1]));
        // Walking back from the "*", sum is the XOR of everything after position i.
        unsigned sum = 0;
        for (std::size_t i = star; i-- > 0;) {
            if (text[i] == '$' && sum == expected) {
                seen.goodChecksum = true;
                if (text.compare(i, 7, "$PZXFI,") == 0) {
                    seen.proprietary = true;
                }
            }
            sum ^= static_cast<unsigned char>(text[i]);
        }
    }

    std::string line;
    std::size_t lastStart = std::string::npos;  // the last "$" of line
};

HANDLE dataReady = nullptr;
HANDLE stateChanged = nullptr;

bool signalled(HANDLE event) noexcept { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }

// Takes in any signal the last delivery raised; explained says whether it may have
// held a proprietary sentence.
void pollEvents(bool explained) {
    const bool data = signalled(dataReady);
    const bool state = signalled(stateChanged);
    if (!explained && (data || state)) {
        fail(data ? "new data was signalled without a proprietary sentence"
                  : "a state change was signalled without a proprietary sentence");
    }
}

void expectUnchanged(const Fields& before, const Fields& after) {
    const std::string changed = firstChangedField(before, after);
    if (!changed.empty()) {
        fail("a delivery without a sentence that passes its checksum changed the data fields",
             changed.c_str());
    }
}

// Returns the data fields the deliveries left.
//
// A report costs more than a delivery, so the store is compared across each run of
// deliveries that completes no good sentence rather than around each of them.
Fields run(const std::vector<std::uint8_t>& text) {
    torven::ComPtr<torven::LocationSensor> sensor = makeSensor();
    sensor->setEvents(dataReady, stateChanged);
    sensor->OnClientSubscribeToEvents(nullptr, nullptr);
    torven::FixRecord& record = sensor->fix();
    const double* const initialPrns = record.usedPrns.data();

    CompletedSentences sentences;
    std::optional<Fields> runStart;  // the store before the run of deliveries so far
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && text[end] != 0) {
            ++end;
        }
        const std::string delivery(text.begin() + static_cast<std::ptrdiff_t>(start),
                                   text.begin() + static_cast<std::ptrdiff_t>(end));
        const CompletedSentences::Seen seen = sentences.feed(delivery);
        if (!seen.goodChecksum && !runStart) {
            runStart = fieldsOf(*sensor.get());
        } else if (seen.goodChecksum && runStart) {
            expectUnchanged(*runStart, fieldsOf(*sensor.get()));
            runStart.reset();
        }
        const SensorState stateBefore = sensor->state();
        torven::onNmeaSentence(delivery.c_str());
        checkRecord(record, initialPrns);
        if (!seen.proprietary && sensor->state() != stateBefore) {
            fail("the state changed without a proprietary sentence");
        }
        pollEvents(seen.proprietary);

        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    Fields last = fieldsOf(*sensor.get());
    if (runStart) {
        expectUnchanged(*runStart, last);
    }
    return last;
}

// The same text in one delivery, to a sensor of its own.
Fields runWhole(const std::vector<std::uint8_t>& text) {
    torven::ComPtr<torven::LocationSensor> sensor = makeSensor();
    const std::string whole(text.begin(), text.end());
    torven::onNmeaSentence(whole.c_str());
    return fieldsOf(*sensor.get());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    startTracing();
    setUpProcess();
    dataReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    stateChanged = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (dataReady == nullptr || stateChanged == nullptr) {
        fail("could not make the events");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    const standin::Outstanding baseline = standin::outstanding();
    std::vector<std::uint8_t> text(input, input + size);
    std::vector<std::uint8_t> withoutCuts;
    for (const std::uint8_t byte : text) {
        if (byte != 0) {
            withoutCuts.push_back(byte);
        }
    }
    if ((fnv1a(withoutCuts.data(), withoutCuts.size()) >> 63) != 0) {
        // A NUL adds nothing to a sum, so the repair is the same wherever the cuts lie.
        repairChecksums(text);
    }
    const Fields cut = run(text);
    if (torven::LocationSensor::instance() != nullptr) {
        fail("the sensor outlived its input");
    }
    if (longestLineFitsLimit(withoutCuts.data(), withoutCuts.size())) {
        std::vector<std::uint8_t> whole = text;
        whole.erase(std::remove(whole.begin(), whole.end(), std::uint8_t{0}), whole.end());
        const std::string changed = firstChangedField(runWhole(whole), cut);
        if (!changed.empty()) {
            fail("the data fields depend on where the deliveries were cut", changed.c_str());
        }
    }
    if (torven::LocationSensor::instance() != nullptr) {
        fail("the sensor outlived its input");
    }
    if (!sameCounts(standin::outstanding(), baseline)) {
        fail("the input left objects, strings, task memory or handles behind");
    }
    dropTraceRecords();
    return 0;
}
