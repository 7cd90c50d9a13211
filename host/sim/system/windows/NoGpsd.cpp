// Windows: no gpsd clients are served, so the recorder's server is always null;
// these only complete the recorder's link.
#include "sinks/gpsd/GpsdServer.h"

namespace sim {

void GpsdServer::data(const DataFields& /*fields*/) {}
void GpsdServer::state(SensorState /*state*/) {}

}  // namespace sim
