// What one gpsd client may cost the host. Anything past these is refused rather
// than held: a client can neither slow the driver nor grow the host's memory.
#pragma once

#include <cstddef>

namespace sim {

// The longest request line, without its line end. A longer one is answered with an
// ERROR and the client is disconnected.
inline constexpr std::size_t gpsdLongestRequest = 1024;
// Clients connected at once; a further connection is told so and closed.
inline constexpr std::size_t gpsdMostClients = 16;
// Records written to a client but not yet taken by its socket. A client that falls
// further behind is disconnected.
inline constexpr std::size_t gpsdMostBacklog = 64 * 1024;
// The send buffer the kernel keeps for each client (it allocates twice this), set
// rather than left to grow to whatever the system allows. Enough for a client to
// take a whole fast replay of the sample drive late, and no more.
inline constexpr int gpsdSocketBuffer = 256 * 1024;

}  // namespace sim
