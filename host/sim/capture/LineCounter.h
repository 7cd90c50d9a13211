// Counts lines as a person reads them, whatever their ends, that could hold a
// sentence: the lines that hold a "$", ended by LF, CR or CR LF or by the end of the
// text.
#pragma once

#include <cstddef>
#include <string_view>

namespace sim {

class LineCounter {
public:
    void push(std::string_view bytes);
    // At the end of the text: a last line without its end counts too.
    void finish();
    std::size_t counted() const { return count; }

private:
    std::size_t count = 0;
    bool dollar = false;       // the line so far holds a "$"
    bool afterReturn = false;  // the last byte was a CR
};

}  // namespace sim
