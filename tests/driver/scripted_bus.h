// A scripted register file behind the driver's bus callbacks. It answers reads from a
// 256-byte register image, stores writes into it, and records every transfer and every
// wait in order, so a test can compare what a peer on the bus would have seen. The
// callbacks are plain function pointers, so the state is static; reset() between uses.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <vector>

#include "kesto.h"

namespace scripted_bus {

enum class Kind { read, write, wait };

struct Event {
  Kind kind;
  uint8_t addr = 0;
  uint8_t reg = 0;
  uint8_t count = 0;
  std::vector<uint8_t> data;  // bytes sent, for writes only
  uint32_t ms = 0;            // for waits only

  bool operator==(const Event&) const = default;
};

// Expected-event builders, addressed to the fixture's default address.
inline constexpr uint8_t kAddr = 0x32;
Event R(uint8_t reg, uint8_t count, uint8_t addr = kAddr);
Event W(uint8_t reg, std::initializer_list<uint8_t> bytes, uint8_t addr = kAddr);
Event W(uint8_t reg, const std::vector<uint8_t>& bytes, uint8_t addr = kAddr);
Event Wait(uint32_t ms);

void PrintTo(const Event& e, std::ostream* os);

// Clears registers, log, status script and failure injection.
void reset();
// Register image, e.g. set_regs(0x00, {0x23, 0x10}).
void set_regs(uint8_t first, std::initializer_list<uint8_t> bytes);
// Successive reads of the status register return these values; afterwards the
// register image answers.
void script_status(std::vector<uint8_t> values);
// The n-th transfer (1-based, reads and writes, counted from this call) fails with
// `status`. A failed read leaves filler bytes in the caller's buffer, as a broken
// transfer may; a failed write changes no register.
void fail_transfer(unsigned n, int8_t status);
const std::vector<Event>& log();
void clear_log();

int8_t read_reg(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count);
int8_t write_reg(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count);
void wait_ms(uint32_t ms);

// A device record wired to the callbacks above.
kesto_device device(uint8_t addr = kAddr);

}  // namespace scripted_bus
