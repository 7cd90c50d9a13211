#include "capture/Inflater.h"

#include "capture/TextCheck.h"
#include "run/Failure.h"

#include <algorithm>

namespace sim {

Inflater::Inflater() {
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) {
        throw Failure("cannot inflate the capture: zlib would not start");
    }
}

Inflater::~Inflater() { inflateEnd(&stream); }

Inflater::Result Inflater::push(std::string_view bytes,
                                const std::function<bool(std::string_view)>& sink) {
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    char buffer[65536];
    while (stream.avail_in > 0) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        const uInt before = stream.avail_in;
        const int result = inflate(&stream, Z_NO_FLUSH);
        inMember = inMember || stream.avail_in != before;
        const std::size_t made = sizeof buffer - stream.avail_out;
        if (made > 0 && !sink(std::string_view(buffer, made))) {
            return Result::Stopped;
        }
        if (result == Z_STREAM_END) {
            inflateReset(&stream);  // another member may follow
            inMember = false;
        } else if (result != Z_OK && !(result == Z_BUF_ERROR && stream.avail_out != 0)) {
            return Result::Damaged;
        }
    }
    return Result::Inflated;
}

std::optional<std::string> checkGzip(const ReadAt& read, std::uint64_t size, std::string& sample) {
    constexpr std::uint64_t smallGzip = 256 * 1024;
    const std::uint64_t looked = size <= smallGzip ? size : sampleSize;
    Inflater inflater;
    char block[65536];
    for (std::uint64_t at = 0; at < looked;) {
        const std::ptrdiff_t count = read(
            block, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof block, looked - at)), at);
        if (count <= 0) {
            break;  // the run's own reading says why
        }
        at += static_cast<std::uint64_t>(count);
        const auto result = inflater.push(std::string_view(block, static_cast<std::size_t>(count)),
                                          [&sample](std::string_view text) {
                                              sample.append(text.substr(
                                                  0, sampleSize - std::min(sampleSize, sample.size())));
                                              return true;
                                          });
        if (result == Inflater::Result::Damaged) {
            return "the gzip data is damaged";
        }
    }
    if (looked == size && inflater.cutShort()) {
        return "the gzip data is cut short";
    }
    return std::nullopt;
}

}  // namespace sim
