# Cross-compiles kesto-eval for Windows (i686) with MinGW-w64 (Debian: g++-mingw-w64-i686-posix).
# MinGW keeps the 80-bit x87 long double the gas evaluation relies on.
# Usage: cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KESTO_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
