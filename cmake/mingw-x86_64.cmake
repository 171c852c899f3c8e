# Cross-compiles kesto-eval for Windows (x86_64) with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
# MinGW keeps the 80-bit x87 long double the gas evaluation relies on.
# Usage: cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTO_MINGW_TRIPLE x86_64-w64-mingw32)
# The posix thread model, so libstdc++ is complete (the program itself is single-threaded).
set(CMAKE_C_COMPILER ${KESTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
