#include "Chunking.h"

#include <algorithm>
#include <cstring>

namespace torven::positionlib {

Chunker::Chunker(const ChunkSetting& setting) : setting_(setting), generator_(setting.seed) {}

void Chunker::push(std::string_view bytes) {
    // Drop what has been handed out before the buffer grows again.
    if (start_ > 0) {
        pending_.erase(0, start_);
        start_ = 0;
    }
    // The runs between NUL bytes are appended whole: a read is one run as a rule.
    while (!bytes.empty()) {
        const void* const nul = std::memchr(bytes.data(), '\0', bytes.size());
        const size_t run =
            nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - bytes.data())
                           : bytes.size();
        pending_.append(bytes.data(), run);
        bytes.remove_prefix(nul != nullptr ? run + 1 : run);
    }
}

bool Chunker::next(std::string& piece) {
    const std::string_view left = std::string_view(pending_).substr(start_);
    if (setting_.mode == ChunkMode::Lines) {
        // A line ends at LF, CR LF or a CR alone; a CR last in what has come waits
        // for the next byte, which may be its LF.
        const size_t end = left.find_first_of("\r\n");
        if (end != std::string_view::npos && end < longestLine) {
            if (left[end] == '\n') {
                take(end + 1, piece);
                return true;
            }
            // A CR LF that would pass the longest line is cut after its CR.
            if (end + 2 > longestLine) {
                take(end + 1, piece);
                return true;
            }
            if (end + 1 < left.size()) {
                take(left[end + 1] == '\n' ? end + 2 : end + 1, piece);
                return true;
            }
            return false;
        }
        if (left.size() >= longestLine) {
            take(longestLine, piece);
            return true;
        }
        return false;
    }
    const size_t length = wanted();
    if (left.size() < length) {
        return false;
    }
    drawn_ = 0;
    take(length, piece);
    return true;
}

bool Chunker::rest(std::string& piece) {
    if (next(piece)) {
        return true;
    }
    if (start_ == pending_.size()) {
        return false;
    }
    drawn_ = 0;
    take(pending_.size() - start_, piece);
    return true;
}

size_t Chunker::wanted() {
    if (setting_.mode == ChunkMode::Bytes) {
        return setting_.size;
    }
    if (drawn_ == 0) {
        // Taken straight from the generator's output rather than through
        // std::uniform_int_distribution, whose results differ between standard
        // libraries: a seed gives the same cuts wherever the library is built.
        drawn_ = 1 + static_cast<size_t>(generator_() % setting_.size);
    }
    return drawn_;
}

void Chunker::take(size_t length, std::string& piece) {
    piece.assign(pending_, start_, length);
    start_ += length;
}

}  // namespace torven::positionlib
