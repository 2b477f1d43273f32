# Shared by the mingw-w64 toolchain files, which set BRIVEX_MINGW_TRIPLE first.
set(CMAKE_C_COMPILER /usr/bin/${BRIVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${BRIVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${BRIVEX_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP /usr/bin/${BRIVEX_MINGW_TRIPLE}-objdump)
set(CMAKE_FIND_ROOT_PATH /usr/${BRIVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages also outside the toolchain's root: a Windows install of this library lies in
# whatever prefix its user chose.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# -static: libgcc, libstdc++ and winpthread are linked in, so the DLL and the test
# programs need nothing beside the system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
