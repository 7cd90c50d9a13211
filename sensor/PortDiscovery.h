// Finding the modem's other functions among the device interfaces registered on the
// computer, by matching parts of the sensor's own device instance identifier against
// their device paths.
//
// A device instance identifier has three parts separated by "\": enumerator, device
// part, instance part.
//   usb\vid_1234&pid_5678&mi_02\6&1a2b3c&0&0002
// A device interface path has four separated by "#": a prefix, the device part, the
// instance part, and the interface class GUID followed by "\" and a reference string.
//   \\?\usb#vid_1234&pid_5678&mi_00#6&1a2b3c&0&0000#{ad498944-...}\{reference}
//
// Every lookup runs the setup API on the calling thread and takes no lock. None
// throws: a failure, an allocation failure among them, gives an empty result.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace torven {

// Part `index` (from 0) of text split at separator. Separators at the start and runs
// of separators count as one, so no part comes out empty; a part past the end is
// empty. The part is a view into text.
std::wstring_view tokenAt(std::wstring_view text, wchar_t separator,
                          std::size_t index) noexcept;

// A part longer than 5 characters without its last 5; one of 5 or fewer whole. What
// is left of the identifier above, vid_1234&pid_5678& and 6&1a2b3c&0, is shared by
// every function of the same composite device.
std::wstring_view shortenedPart(std::wstring_view part) noexcept;

// The lower-cased device path of the network-adapter interface (present or not)
// whose device part contains devicePart, whose instance part contains instancePart
// and which has a reference string; of several, the last enumerated. The parts are
// searched for as given in the lower-cased path, so they must be in lower case.
// Empty when either part is empty or nothing matched.
std::wstring findNetworkInterfacePath(const std::wstring& devicePart,
                                      const std::wstring& instancePart) noexcept;

// The friendly name of the device of the present serial-port interface matched as
// above, with or without a reference string; of several, the last enumerated. The
// name is read into 520 bytes: 259 characters and the terminator where WCHAR is 2
// bytes (Windows), 129 where it is 4 (the stand-in). A match whose name is missing or
// longer than that gives an empty name, which still replaces an earlier match's.
std::wstring findPortFriendlyName(const std::wstring& devicePart,
                                  const std::wstring& instancePart) noexcept;

// The network-adapter path for the sensor's device instance identifier, which is
// kept in lower case: its device and instance parts, each shortened, so that the
// adapter function of the same composite device is found. Empty when the identifier
// has fewer than three parts.
std::wstring networkInterfacePathFor(std::wstring_view deviceInstanceId) noexcept;

// The serial-port friendly name for the identifier, which is lower-cased in place
// first (the sensor keeps it so); its device and instance parts are compared whole.
std::wstring portFriendlyNameFor(std::wstring& deviceInstanceId) noexcept;

}  // namespace torven
