# Cross build for Windows with Debian's mingw-w64 (i686). The posix thread variant of
# the compiler is the one with std::thread and std::mutex; static run-time libraries
# leave only system DLLs as dependencies of what is built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BRIVEX_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
