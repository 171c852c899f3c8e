#include "ftci2c_dll.h"

#include <cstdint>
#include <cstdio>

#include "ftc_status.h"
#include "ftci2c.h"

namespace {

// Each function of the list with the library's calling convention (__stdcall on 32-bit;
// the only one on 64-bit), so our declaration and the table can never drift apart.
struct functions {
#define KESTO_FTCI2C_FN(name, result, ...) \
  result(WINAPI* name)(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) = nullptr;
#include "ftci2c_functions.h"
};

struct library {
  HMODULE module = nullptr;
  FTC_STATUS failure = FTC_OK;    // FTC_OK once every function is resolved
  DWORD load_error = 0;           // GetLastError() of a failed LoadLibrary
  const char* missing = nullptr;  // the first function the library lacks
  functions fn;
};

template <typename F>
bool resolve(HMODULE module, const char* name, F& out) {
  const FARPROC p = GetProcAddress(module, name);
  if (p == nullptr) return false;
  // void(*)() is the one function type GCC lets a pointer pass through unremarked.
  out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  return true;
}

library load_library() {
  library lib;
  // A missing library or dependency must come back as an error, never as a dialog box.
  DWORD old_mode = 0;
  SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &old_mode);
  // Only the program's folder and the system folder (for the library and what it
  // depends on): a file of the same name in the current folder or on PATH, which anyone
  // who can write there can plant, is never loaded.
  lib.module = LoadLibraryExA(ftci2c_dll::kLibraryName, nullptr,
                              LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  lib.load_error = lib.module == nullptr ? GetLastError() : 0;
  SetThreadErrorMode(old_mode, nullptr);
  if (lib.module == nullptr) {
    lib.failure = FTC_LIBRARY_NOT_LOADED;
    return lib;
  }
  // All or nothing: a library that lacks one function is not used at all, so no call
  // reaches a half-working bridge (an open without a close, for example).
#define KESTO_FTCI2C_FN(name, ...)                \
  if (!resolve(lib.module, #name, lib.fn.name)) { \
    lib.failure = FTC_LIBRARY_FUNCTION_MISSING;   \
    lib.missing = #name;                          \
    lib.fn = functions{};                         \
    return lib;                                   \
  }
#include "ftci2c_functions.h"
  return lib;
}

const library& the_library() {
  static const library lib = load_library();
  return lib;
}

// The table's text for the load failure, with the library's name, the system's error
// number or the missing function's name.
void describe_failure(const library& lib, char* out, std::size_t size) {
  const char* base = ftc_status_text(lib.failure);
  if (lib.failure == FTC_LIBRARY_FUNCTION_MISSING) {
    std::snprintf(out, size, "%s: %s has no %s", base, ftci2c_dll::kLibraryName, lib.missing);
    return;
  }
  const unsigned long error = lib.load_error;
  const char* why = "";
  if (error == ERROR_MOD_NOT_FOUND) {
    why =
        ", or a library it depends on, was not found next to the program or in the Windows "
        "system folder";
  } else if (error == ERROR_BAD_EXE_FORMAT) {
#ifdef _WIN64
    why =
        " is built for another processor (the vendor's library is 32-bit: use the 32-bit "
        "kesto-eval.exe)";
#else
    why = " is built for another processor (this kesto-eval.exe is 32-bit)";
#endif
  } else {
    why = " did not load";
  }
  std::snprintf(out, size, "%s: %s%s (Windows error %lu)", base, ftci2c_dll::kLibraryName, why,
                error);
}

}  // namespace

namespace ftci2c_dll {

void load() { (void)the_library(); }

FARPROC optional_export(const char* name) {
  const library& lib = the_library();
  if (lib.failure != FTC_OK) return nullptr;
  return GetProcAddress(lib.module, name);
}

}  // namespace ftci2c_dll

namespace {

// Without the library, its failure's text names what went wrong; the other statuses
// keep the table's texts.
FTC_STATUS error_text_without_library(const library& lib, const char* language, FTC_STATUS status,
                                      char* text, uint32_t text_size) {
  if (status != lib.failure) return ftc_error_code_string(language, status, text, text_size);
  char detail[512];
  describe_failure(lib, detail, sizeof detail);
  return ftc_error_code_text(language, detail, text, text_size);
}

// With the library loaded, each call goes to it. Without it, every call returns the load
// failure, except the status text, which says what went wrong.
template <auto member>
constexpr bool kIsErrorText = false;
template <>
constexpr bool kIsErrorText<&functions::I2C_GetErrorCodeString> = true;

template <auto member, typename... A>
FTC_STATUS call(A... args) {
  const library& lib = the_library();
  if (lib.failure == FTC_OK) return (lib.fn.*member)(args...);
  if constexpr (kIsErrorText<member>) {
    return error_text_without_library(lib, args...);
  } else {
    return lib.failure;
  }
}

}  // namespace

#define KESTO_FTCI2C_FN(name, result, ...)                         \
  result name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) {                  \
    return call<&functions::name>(KESTO_FTCI2C_ARGS(__VA_ARGS__)); \
  }
#include "ftci2c_functions.h"
