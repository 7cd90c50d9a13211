#include "nmea/FixRecord.h"

namespace torven {

FixRecord::FixRecord() {
    // GSA fills the list in place under fixLock; it must never allocate there.
    usedPrns.reserve(maxUsedPrns);
}

void FixRecord::snapshotSatellites(double& hdopOut, std::int32_t& fixTypeOut, double& pdopOut,
                                   double& vdopOut, std::vector<double>& prns) {
    CriticalSectionLock lock(fixLock);
    hdopOut = hdop;
    fixTypeOut = fixType;
    pdopOut = pdop;
    vdopOut = vdop;
    prns.assign(usedPrns.begin(), usedPrns.end());
}

}  // namespace torven
