// A failure that ends the run with status 1 and its one line on standard error.
#pragma once

#include <stdexcept>

namespace sim {

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace sim
