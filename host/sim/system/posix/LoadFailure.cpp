#include "run/LoadFailure.h"

#include <platform/Loader.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sim {

std::string loadFailure(const std::string& path, DWORD error) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        return std::strerror(errno);
    }
    if (error == ERROR_DLL_INIT_FAILED) {
        return "its entry routine refused to attach";
    }
    void* const handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* const reason = dlerror();
        return reason != nullptr ? reason : "not a loadable module";
    }
    dlclose(handle);
    return "the loader refused it (error " + std::to_string(error) + ")";
}

}  // namespace sim
