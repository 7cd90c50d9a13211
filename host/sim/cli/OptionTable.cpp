#include "cli/OptionTable.h"

#include <cstring>

namespace sim {

const std::vector<OptionRow>& optionTable() {
    static const std::vector<OptionRow> rows = {
        {"CAPTURE", Builds::Both, nullptr},
        {"--help", Builds::Both, nullptr},
        {"--version", Builds::Both, nullptr},
        {"--source", Builds::LinuxOnly, "a serial port or a TCP stream, read by the POSIX position library"},
        {"--realtime", Builds::Both, nullptr},
        {"--once", Builds::LinuxOnly, "a live source"},
        {"--emulate-modem", Builds::Both, nullptr},
        {"--chunk", Builds::Both, nullptr},
        {"--seed", Builds::Both, nullptr},
        {"--chunk-max", Builds::Both, nullptr},
        {"--json", Builds::Both, nullptr},
        {"--poll", Builds::Both, nullptr},
        {"--clock", Builds::Both, nullptr},
        {"--store", Builds::Both, nullptr},
        {"--instance-id", Builds::Both, nullptr},
        {"--no-subscribe", Builds::Both, nullptr},
        {"--gpx", Builds::Both, nullptr},
        {"--svg", Builds::Both, nullptr},
        {"--trace", Builds::LinuxOnly, "the stand-in platform's trace listener"},
        {"--gpsd", Builds::LinuxOnly, "the gpsd server, on POSIX sockets"},
        {"--wait-clients", Builds::LinuxOnly, "the gpsd server"},
        {"--gpsd-quiet", Builds::LinuxOnly, "the gpsd server"},
        {"--module", Builds::Both, nullptr},
    };
    return rows;
}

const char* thisBuild() {
#ifdef _WIN32
    return "Windows";
#else
    return "Linux";
#endif
}

bool inThisBuild(const OptionRow& row) {
#ifdef _WIN32
    return row.builds == Builds::Both;
#else
    static_cast<void>(row);
    return true;
#endif
}

const OptionRow* optionRow(const std::string& name) {
    for (const OptionRow& row : optionTable()) {
        if (name == row.name) {
            return &row;
        }
    }
    return nullptr;
}

const OptionRow* lackedOption(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* const argument = argv[i];
        if (std::strcmp(argument, "--") == 0) {
            return nullptr;
        }
        for (const OptionRow& row : optionTable()) {
            const std::size_t length = std::strlen(row.name);
            if (row.name[0] == '-' && !inThisBuild(row) &&
                std::strncmp(argument, row.name, length) == 0 &&
                (argument[length] == '\0' || argument[length] == '=')) {
                return &row;
            }
        }
    }
    return nullptr;
}

std::string lackedOptionsNote() {
    std::string note;
    for (const OptionRow& row : optionTable()) {
        if (!inThisBuild(row)) {
            note += std::string("\n  ") + row.name + ": " + row.why;
        }
    }
    if (note.empty()) {
        return note;
    }
    note = std::string("This ") + thisBuild() + " build replays a capture or standard input; "
           "these options are the Linux build's:" + note;
#ifdef _WIN32
    note += "\n--store names a registry key under HKEY_LOCAL_MACHINE; by default the device's\n"
            "store is its Device Parameters key.";
#endif
    return note;
}

}  // namespace sim
