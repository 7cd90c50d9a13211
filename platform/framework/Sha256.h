// SHA-256 (FIPS 180-4), for names that must stay short and still tell their sources
// apart.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace standin::internal {

std::array<std::uint8_t, 32> sha256(const std::string& bytes);

}  // namespace standin::internal
