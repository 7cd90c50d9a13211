// gzip members, one after another, inflated as their bytes come. The text goes to
// the sink a buffer at a time, so that however far a few bytes inflate, no more of
// it is held at once.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

class Inflater {
public:
    enum class Result { Inflated, Damaged, Stopped };

    // Throws Failure when zlib will not start.
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // sink returns false to stop.
    Result push(std::string_view bytes, const std::function<bool(std::string_view)>& sink);

    // At the end of the input: whether its last member was cut short.
    bool cutShort() const { return inMember; }

private:
    z_stream stream{};
    bool inMember = false;  // bytes of a member have come, and not yet its end
};

// Reads up to size bytes at offset of a file, without moving on; 0 at its end, less
// than 0 when the read failed.
using ReadAt = std::function<std::ptrdiff_t(char* buffer, std::size_t size, std::uint64_t offset)>;

// A gzip capture file as far as it is looked at before the run: read through when it
// is small, so that a damaged one is refused with nothing printed, or else its start.
// The first sampleSize bytes of its text go to sample; what is wrong, if anything, is
// returned.
std::optional<std::string> checkGzip(const ReadAt& read, std::uint64_t size, std::string& sample);

}  // namespace sim
