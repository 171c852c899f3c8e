// The simulated world behind kesto-eval-sim: a bridge with the listed channels, a gas
// sensor of its own behind each one named "Dual RS232-HS A", a clock (real or virtual), a
// keyboard (real or scripted) and a trace of every library call. The bridge functions
// below mirror ftci2c.h one for one, so the Linux link seam (ftci2c_sim.cpp) and a
// Windows DLL with __stdcall exports are both thin layers over the same state. The
// machine underneath (real sleeps, the real keyboard, ending the process) comes in
// through sim_host, so this core has no POSIX or Windows calls of its own.
//
// The bridge, as a program sees it:
// - Channel i (0-based) of KESTO_SIM_DEVICES has the location ID its entry names
//   (NAME@LOCID), else ((0x21 + i) << 4) | c, c = 2 for a name ending in " B", else 1; channel "B"
//   or "A" likewise; device type 1 (FT2232H); handle 4096 + i once opened.
// - Every call is checked like the real library: an unknown or closed handle gives 1,
//   then the arguments go through the checks the real bridge runs too (ftci2c_args.h);
//   a channel already open gives 27.
// - After opening, divide-by-5 is on (12 MHz base); I2C_SetClock reports
//   base / ((1 + divisor) * 2), so 299 with divide-by-5 off gives 100000.
// - GPIO: low pin 4 driven high is the sensor's supply, high pin 1 driven high releases
//   its reset; a pin set as input drives nothing (supply off, reset held).
// - I2C_Read/I2C_Write: control byte 0 is the 7-bit address 0x32 shifted left with the
//   read bit (1 for reads, 0 for writes), control byte 1 the register, further control
//   bytes are written as data; a wrong address or direction, a channel without the
//   sensor, loopback on, or a sensor without supply or in reset gives 39 (no
//   acknowledge after a control byte). Read type 1 and write type 1 move one byte.
// - KESTO_SIM_FAIL=N[:S]: the N-th library call (1-based, every function of ftci2c.h)
//   does nothing and returns S.
//
// The trace (KESTO_SIM_TRACE): one line per call and per sleep, written and flushed
// before the call returns (a sleep before it starts), so it is complete whenever the
// process ends. Form: NAME ARGS -> STATUS OUTPUTS, arguments in parameter order without
// the handle and without output pointers, outputs only when the status is 0:
//   I2C_GetNumHiSpeedDevices -> 0 COUNT
//   I2C_GetHiSpeedDeviceNameLocIDChannel INDEX NAME_SIZE CHANNEL_SIZE -> 0 "NAME" LOCID "CHANNEL"
//   TYPE I2C_OpenHiSpeedDevice "NAME" LOCID "CHANNEL" -> 0 HANDLE I2C_InitDevice DIVISOR -> 0
//   I2C_SetDeviceLatencyTimer MS -> 0
//   I2C_TurnOffDivideByFiveClockingHiSpeedDevice -> 0
//   I2C_SetClock DIVISOR -> 0 HZ
//   I2C_SetLoopback ENABLE -> 0
//   I2C_SetMode MODE -> 0
//   I2C_SetHiSpeedDeviceGPIOs CONTROL_LOW LOW CONTROL_HIGH HIGH -> 0
//   I2C_Read CONTROL CONTROL_LEN ACK ACK_TIMEOUT READ_TYPE DATA_LEN -> 0 DATA
//   I2C_Write CONTROL CONTROL_LEN ACK ACK_TIMEOUT STOP WRITE_TYPE DATA DATA_LEN DATA_ACK
//   DATA_ACK_TIMEOUT PAGES -> 0 I2C_Close -> 0 I2C_GetErrorCodeString "LANGUAGE" STATUS TEXT_SIZE
//   -> 0 "TEXT" Sleep MS
// Numbers in decimal; byte buffers as lowercase hex without separators (a null buffer
// as null, one whose length the library refuses as -); records as their 32-bit words
// joined by commas (null: null); strings in double quotes with \" \\ and \xHH for
// bytes outside printable ASCII (null: null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ftci2c.h"
#include "sim_knobs.h"

// What the world needs from the machine it runs on.
struct sim_host {
  void (*sleep_ms)(uint32_t ms);  // real time; may return early once a stop is requested
  bool (*key_pressed)();          // the real keyboard (true as well once a stop is requested)
  bool (*stop_requested)();
  void (*terminate)(int status);  // restores the console and ends the process; never returns
  // real time on the poll cadence (platform_sleep_period_ms); null: sleep_ms
  void (*sleep_period_ms)(uint32_t ms);
};

// Reads the knobs through `lookup`, loads the resistance file and opens the trace.
// Returns the first problem; the world is then unusable. Calling it again starts a new
// world (tests).
std::optional<sim_knob_error> sim_init(sim_lookup_fn lookup, void* context, const sim_host& host);
// "kesto-eval-sim: NAME: REASON", the line a malformed knob ends the program with.
std::string sim_knob_error_line(const sim_knob_error& e);
inline constexpr int kSimExitBadKnob = 64;
inline constexpr int kSimExitTimeLimit = 124;

// The platform side: a sleep advances the clock (virtual time at once, real time by
// sleeping); the key test follows the script or the real keyboard. Either may end the
// process when the time limit is reached.
void sim_sleep_ms(uint32_t ms);
// A status poll's sleep: the same, except that in real time it keeps the host's cadence.
void sim_sleep_period_ms(uint32_t ms);
bool sim_key_pressed();
// Microseconds of the simulated clock since sim_init.
uint64_t sim_now_us();
// The simulated wall clock (UTC ms since 1970): KESTO_SIM_START, or the real time at
// sim_init, plus the simulated clock, so a virtual day gives a day of timestamps; plus
// KESTO_SIM_CLOCK_STEP's step once its time has come.
int64_t sim_utc_ms();

// The bridge functions, each named sim_ and the library's name (sim_I2C_Read), with the
// library's parameters.
#define KESTO_FTCI2C_FN(name, result, ...) result sim_##name(KESTO_FTCI2C_PARAMS(__VA_ARGS__));
#include "ftci2c_functions.h"
