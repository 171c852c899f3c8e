// The few USB operations the bridge engine needs from an FT2232H, behind a narrow
// interface: libftdi1 provides them on a real machine, the tests' MPSSE emulator in a
// test. Which one a program gets is decided at link time by ftdi_system_bus().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Negative results of the operations below. Anything else negative counts as an I/O
// error.
inline constexpr int FTDI_LINK_IO_ERROR = -1;  // the transfer failed; the device is still there
inline constexpr int FTDI_LINK_GONE = -2;      // the device is no longer on the bus
inline constexpr int FTDI_LINK_BUSY = -3;      // another program or driver holds the interface
inline constexpr int FTDI_LINK_DENIED = -4;    // the device could not be opened (permissions)

// One attached FT2232H chip (both of its channels).
struct ftdi_chip {
  std::string product;     // the USB product string, shared by both channels
  int strings_status = 0;  // 0, or the negative result of reading the strings
  // Stable for the chip's place on the bus (bus and port numbers), below 2^28; the
  // engine appends the channel nibble.
  uint32_t location = 0;
};

// One opened channel in MPSSE use.
class ftdi_link {
 public:
  virtual ~ftdi_link() = default;
  // Each returns 0 or a negative result.
  virtual int reset() = 0;
  virtual int purge() = 0;  // drops what is queued in both directions
  virtual int set_latency(uint8_t ms) = 0;
  virtual int set_bitmode(uint8_t mask, uint8_t mode) = 0;
  // All of `bytes`: returns their number, or a negative result.
  virtual int write(std::span<const uint8_t> bytes) = 0;
  // What has arrived, up to buf.size(): the number of bytes (0 = nothing yet, the caller
  // asks again until its own deadline) or a negative result. Returns within about one
  // period of the latency timer set (a few milliseconds as the engine sets it).
  virtual int read(std::span<uint8_t> buf) = 0;
  // A monotonic clock in microseconds that reply deadlines are measured on.
  virtual uint64_t now_us() = 0;
};

class ftdi_bus {
 public:
  virtual ~ftdi_bus() = default;
  // Lists the attached FT2232H chips. Returns 0 or a negative result.
  virtual int list(std::vector<ftdi_chip>& chips) = 0;
  // Opens channel 0 (A) or 1 (B) of the chip at `location`. Returns 0 or a negative
  // result (FTDI_LINK_GONE when no chip is there any more).
  virtual int open(uint32_t location, int channel, std::unique_ptr<ftdi_link>& link) = 0;
};

// Provided by exactly one library a program links: libftdi1's or a test's.
ftdi_bus& ftdi_system_bus();

// Bitbang modes of ftdi_link::set_bitmode.
inline constexpr uint8_t FTDI_BITMODE_RESET = 0x00;
inline constexpr uint8_t FTDI_BITMODE_MPSSE = 0x02;
