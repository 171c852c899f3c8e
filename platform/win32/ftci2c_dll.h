// The bridge library on Windows: ftci2c.h implemented by calling the vendor's
// FTCI2C.dll, loaded at run time from the program's own folder or the Windows system
// folder, and from nowhere else.
#pragma once

#include <windows.h>

namespace ftci2c_dll {

// The library's file name, as LoadLibraryEx looks for it.
inline constexpr const char* kLibraryName = "FTCI2C.dll";

// Loads the library and resolves all of its functions on first use; the outcome holds
// for the whole run. When the library or one of its functions is missing, every
// ftci2c.h call returns FTC_LIBRARY_NOT_LOADED or FTC_LIBRARY_FUNCTION_MISSING, and
// I2C_GetErrorCodeString names the library and the missing function.
void load();
// An export beyond the library's functions (the simulator's extras), or nullptr when
// the library did not load completely or does not export `name`.
FARPROC optional_export(const char* name);

}  // namespace ftci2c_dll
