# The part of the MinGW-w64 toolchain files both targets share; they set
# CMAKE_SYSTEM_PROCESSOR and KESTO_MINGW_TRIPLE first.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model, so libstdc++ is complete (the program itself is single-threaded).
set(CMAKE_C_COMPILER ${KESTO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTO_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
