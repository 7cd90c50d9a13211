// Windows: the framework library the driver's COM classes come from. The driver
// creates the class extension and its value containers through the system, which
// loads the TorvenPlatform.dll registered in the registry; when that is another copy
// than the one this program runs with, the driver's events go to that copy's
// clients, and a replay would end with no events and nothing said.
#pragma once

namespace sim::windows {

// Throws Failure, naming both libraries, unless every class the driver creates is
// made by this program's TorvenPlatform.dll. Needs an apartment.
void checkFrameworkClasses();

}  // namespace sim::windows
