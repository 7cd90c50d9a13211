// Windows: inet_pton, which the command line's address parsing uses, is the
// sockets library's.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
