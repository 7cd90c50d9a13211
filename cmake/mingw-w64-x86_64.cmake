# Cross-build for 64-bit Windows with the mingw-w64 toolchain.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TORVEN_MINGW_PREFIX x86_64-w64-mingw32)
# The POSIX threads flavour, whose C++ library has std::thread and std::mutex; each
# module links its thread library statically.
set(CMAKE_C_COMPILER ${TORVEN_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TORVEN_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TORVEN_MINGW_PREFIX}-windres)
set(CMAKE_OBJCOPY ${TORVEN_MINGW_PREFIX}-objcopy CACHE FILEPATH "")

# Debug information in every object, whatever the build type: the driver module's
# goes to a file of its own beside it (driver/CMakeLists.txt), the rest stay whole.
set(CMAKE_C_FLAGS_INIT "-g")
set(CMAKE_CXX_FLAGS_INIT "-g")

set(CMAKE_FIND_ROOT_PATH /usr/${TORVEN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
