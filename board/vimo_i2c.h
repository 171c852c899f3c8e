// Register transport over the bridge: the bus and wait callbacks of the sensor driver.
#pragma once

#include <cstdint>

#include "ftci2c.h"

// Remembers where the caller keeps the bridge handle; each transfer reads it then.
void set_vimo_handle(FTC_HANDLE* handle);
// Blocks for `ms` milliseconds.
void vimo_sleep(uint32_t ms);
// Register block read/write at 7-bit address `addr`. Return 0 on success, else the
// library status narrowed to a non-zero byte.
int8_t vimo_i2c_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count);
int8_t vimo_i2c_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count);
// How many register transfers have failed since the program started.
uint64_t vimo_i2c_failures();
