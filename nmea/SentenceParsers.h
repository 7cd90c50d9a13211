// Parsers of the recognised sentence kinds. Each takes the body (the bytes after
// the tag and its comma, still ending in "*", the checksum and normally a CR) and
// stores what it reads in the record. The caller holds fixLock.
#pragma once

#include "nmea/FixRecord.h"

namespace torven {

void parseGga(FixRecord& record, std::string_view body) noexcept;
void parseVtg(FixRecord& record, std::string_view body) noexcept;
void parseRmc(FixRecord& record, std::string_view body) noexcept;
void parseGll(FixRecord& record, std::string_view body) noexcept;
void parseGsa(FixRecord& record, std::string_view body) noexcept;
void parsePzxfi(FixRecord& record, std::string_view body) noexcept;

}  // namespace torven
