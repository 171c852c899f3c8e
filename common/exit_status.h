// The exit statuses the programs share beyond their own (sysexits.h's numbers, which
// Windows has no header for).
#pragma once

inline constexpr int kExitUsage = 64;         // a usage error on the command line
inline constexpr int kExitBadData = 65;       // input that cannot be trusted (a state file, a log)
inline constexpr int kExitNoInput = 66;       // an input that cannot be opened
inline constexpr int kExitUnavailable = 69;   // a tool the program needs is missing
inline constexpr int kExitSoftware = 70;      // a tool the program ran failed
inline constexpr int kExitCannotCreate = 73;  // an output that cannot be created
inline constexpr int kExitWriteError = 74;    // an output that could not be written
inline constexpr int kExitTempFail = 75;      // the sensor stalled; a restart may mend it
