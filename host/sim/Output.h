// Where the records go: JSON Lines or the readable table, on one stream. Calls come
// one at a time (the recorder serialises them); each record is flushed as written,
// so that a reader of a live run sees it at once.
#pragma once

#include "Records.h"

#include <cstdio>
#include <memory>

namespace sim {

class Output {
public:
    virtual ~Output() = default;
    virtual void properties(const Properties& properties) = 0;
    virtual void state(SensorState state) = 0;
    virtual void data(const DataFields& fields) = 0;    // a data-updated event
    virtual void fields(const DataFields& fields) = 0;  // a --poll read
    virtual void summary(const Summary& summary) = 0;
};

std::unique_ptr<Output> makeJsonOutput(std::FILE* stream);
std::unique_ptr<Output> makeTableOutput(std::FILE* stream);

}  // namespace sim
