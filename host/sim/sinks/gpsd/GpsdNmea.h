// NMEA for gpsd watchers that ask for it ("nmea":true, or "raw":1), as gpsd gives
// it for a device that speaks no NMEA of its own: for each data report a GGA, an RMC
// and a GSA of the GP talker, checksummed, made from the sensor's data fields (the
// README's "Watching with gpsd clients" says which field goes where). A field the
// sensor holds no value for is left empty.
#pragma once

#include "sinks/Records.h"

#include <string>

namespace sim {

// The three sentences, each ended by CR LF. mode is the TPV's (1 no fix, 2, 3; 0
// none): below 2 the GGA says quality 0, the RMC V and the GSA no fix, without
// satellites or dilutions. The server sends them so when the fix is lost.
std::string gpsdNmeaSentences(const DataFields& fields, int mode);

// "$" + body + "*" + the checksum of body + CR LF.
std::string nmeaSentence(const std::string& body);

}  // namespace sim
