// The bridge library: I2C and GPIO on a USB high-speed bridge (FT2232H class). This is
// our own declaration of the interface the board adapter uses; the simulator
// (sim/ftci2c_sim.cpp), the libftdi1-based bridge (ftdi/ftci2c_mpsse.cpp), the Windows
// DLL loader (win32/ftci2c_dll.cpp) and the tests' fake each implement it. The functions
// themselves, with what each does, are listed once in ftci2c_functions.h.
// Every call returns a status, 0 for success (codes and texts: ftc_status.h).
#pragma once

#include <cstdint>

using FTC_STATUS = uint32_t;
using FTC_HANDLE = uint32_t;

// One GPIO pin: direction (1 = output) and level (1 = high).
struct ftc_pin {
  uint32_t output;
  uint32_t high;
};
// Low bank: GPIOL0..3 (pins 1..4). High bank: GPIOH0..7 (pins 1..8).
struct ftc_low_pins {
  ftc_pin pin[4];
};
struct ftc_high_pins {
  ftc_pin pin[8];
};
// Page-write layout for write type 2 (page); both words 0 for a plain block write.
struct ftc_page_write {
  uint32_t num_pages;
  uint32_t bytes_per_page;
};

// Spread the list's (type, name) pairs: KESTO_FTCI2C_PARAMS gives "type name, ...",
// KESTO_FTCI2C_ARGS gives "name, ...". (A map done by rescanning, 243 times: far more
// than any function has parameters.)
#define KESTO_FTCI2C_PP_PARENS ()
#define KESTO_FTCI2C_PP_EXPAND(...) \
  KESTO_FTCI2C_PP_EXPAND3(KESTO_FTCI2C_PP_EXPAND3(KESTO_FTCI2C_PP_EXPAND3(__VA_ARGS__)))
#define KESTO_FTCI2C_PP_EXPAND3(...) \
  KESTO_FTCI2C_PP_EXPAND2(KESTO_FTCI2C_PP_EXPAND2(KESTO_FTCI2C_PP_EXPAND2(__VA_ARGS__)))
#define KESTO_FTCI2C_PP_EXPAND2(...) \
  KESTO_FTCI2C_PP_EXPAND1(KESTO_FTCI2C_PP_EXPAND1(KESTO_FTCI2C_PP_EXPAND1(__VA_ARGS__)))
#define KESTO_FTCI2C_PP_EXPAND1(...) \
  KESTO_FTCI2C_PP_EXPAND0(KESTO_FTCI2C_PP_EXPAND0(KESTO_FTCI2C_PP_EXPAND0(__VA_ARGS__)))
#define KESTO_FTCI2C_PP_EXPAND0(...) __VA_ARGS__
#define KESTO_FTCI2C_PP_MAP(m, ...) \
  __VA_OPT__(KESTO_FTCI2C_PP_EXPAND(KESTO_FTCI2C_PP_MAP_STEP(m, __VA_ARGS__)))
#define KESTO_FTCI2C_PP_MAP_STEP(m, pair, ...) \
  m pair __VA_OPT__(, KESTO_FTCI2C_PP_MAP_AGAIN KESTO_FTCI2C_PP_PARENS(m, __VA_ARGS__))
#define KESTO_FTCI2C_PP_MAP_AGAIN() KESTO_FTCI2C_PP_MAP_STEP
#define KESTO_FTCI2C_PP_PARAM(type, name) type name
#define KESTO_FTCI2C_PP_ARG(type, name) name
#define KESTO_FTCI2C_PARAMS(...) KESTO_FTCI2C_PP_MAP(KESTO_FTCI2C_PP_PARAM, __VA_ARGS__)
#define KESTO_FTCI2C_ARGS(...) KESTO_FTCI2C_PP_MAP(KESTO_FTCI2C_PP_ARG, __VA_ARGS__)
// m(type, name) for each pair, joined by commas.
#define KESTO_FTCI2C_MAP(m, ...) KESTO_FTCI2C_PP_MAP(m, __VA_ARGS__)

// C linkage: the functions keep their plain names in every object file, as the vendor's
// library has them, so the link-time wrappers and the export list can name them.
extern "C" {
#define KESTO_FTCI2C_FN(name, result, ...) result name(KESTO_FTCI2C_PARAMS(__VA_ARGS__));
#include "ftci2c_functions.h"
}
