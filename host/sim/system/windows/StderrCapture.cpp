// Windows: the position library's lines are not held back: the sensor's own trace
// messages, which would say that it could not read its source, are the system's
// (no trace session watches them), so its lines go out as they are written.
#include "run/StderrCapture.h"

namespace sim {

StderrCapture::StderrCapture() = default;

StderrCapture::~StderrCapture() = default;

std::string StderrCapture::release() { return {}; }

}  // namespace sim
