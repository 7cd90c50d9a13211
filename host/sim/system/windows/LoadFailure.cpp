#include "run/LoadFailure.h"

#include <cstdio>

namespace sim {

std::string loadFailure(const std::string& path, DWORD error) {
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        return "no such file";
    }
    if (error == ERROR_DLL_INIT_FAILED) {
        return "its entry routine refused to attach";
    }
    char text[64];
    std::snprintf(text, sizeof text, "the loader refused it (error %lu)",
                  static_cast<unsigned long>(error));
    return text;
}

}  // namespace sim
