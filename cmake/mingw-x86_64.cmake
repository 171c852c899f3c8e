# Cross-compiles kesto-eval for Windows (x86_64) with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
# MinGW keeps the 80-bit x87 long double the gas evaluation relies on.
# Usage: cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KESTO_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
