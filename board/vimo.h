// The bridge board: discovery, set-up, the sensor's supply and reset pins, status texts.
#pragma once

#include <cstdint>

#include "ftci2c.h"

// GPIO records: low-bank pin 4 is the sensor supply (high = on), high-bank pin 1 the
// sensor's active-low reset. low_pins with high_pins is the idle state.
extern const ftc_low_pins low_pins;
extern const ftc_low_pins low_pins_vdd;
extern const ftc_high_pins high_pins;
extern const ftc_high_pins high_pins_res_n;

// Finds the channel named "Dual RS232-HS A", opens and sets it up; stores the handle
// in *handle. Returns the library status, or 2 when no such channel is attached.
FTC_STATUS vimo_open(FTC_HANDLE* handle);
// Which of the channels named "Dual RS232-HS A" vimo_open takes: the first (the
// default), or only the one with this location ID.
void vimo_select_location(uint32_t location_id);

// A channel as the library describes it.
inline constexpr uint32_t kVimoNameSize = 200;
inline constexpr uint32_t kVimoChannelSize = 8;
struct vimo_channel_info {
  uint32_t index;
  char name[kVimoNameSize];
  uint32_t location_id;
  char channel[kVimoChannelSize];
  uint32_t device_type;
};
// Where the debug lines ("Dbg (Vimo): ...", each a whole line with its "\n") go:
// standard output (the default), or `print` once set (null: standard output again).
void vimo_set_debug_output(void (*print)(const char* line));

// The channel vimo_open opened; null before a successful open.
const vimo_channel_info* vimo_opened_channel();
// Describes every channel the library reports, without opening any and without the
// discovery lines; `usable` is true for the channels vimo_open could take. Returns the
// library status of the first failed call.
FTC_STATUS vimo_list(void (*each)(const vimo_channel_info* info, bool usable, void* context),
                     void* context);

// Switches the supply on and releases reset, with the settling sleeps.
FTC_STATUS vimo_power_on(FTC_HANDLE handle);
// Switches the supply off and holds reset.
FTC_STATUS vimo_power_off(FTC_HANDLE handle);
// Puts the pins in the idle state and closes the bridge.
FTC_STATUS vimo_close(FTC_HANDLE handle);
// Fills text[text_size] with the library's English text for `status`; returns the
// status of the lookup.
FTC_STATUS vimo_get_error_string(FTC_STATUS status, char* text, uint32_t text_size);
