#include "vimo_i2c.h"

#include "platform.h"

namespace {

// Where the caller keeps the handle; read at each transfer, never copied.
FTC_HANDLE* vimo_handle = nullptr;

constexpr uint32_t kControlLen = 2;
constexpr uint32_t kAck = 1;
constexpr uint32_t kAckTimeoutMs = 20;
constexpr uint32_t kStop = 1;
constexpr uint32_t kBlockReadType = 2;
constexpr uint32_t kPageWriteType = 2;

// Failed register transfers since the start (the metrics endpoint counts them).
uint64_t failures = 0;

// The driver sees one byte of the status. A failure must never read as success there,
// so a non-zero status whose low byte is 0 becomes 0xFF (-1).
int8_t narrow_status(FTC_STATUS status) {
  if (status == 0) return 0;
  ++failures;
  auto low = static_cast<uint8_t>(status & 0xFFu);
  if (low == 0) low = 0xFF;
  return static_cast<int8_t>(low);
}

}  // namespace

void set_vimo_handle(FTC_HANDLE* handle) { vimo_handle = handle; }

uint64_t vimo_i2c_failures() { return failures; }

void vimo_sleep(uint32_t ms) { platform_sleep_ms(ms); }

int8_t vimo_i2c_read(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  const uint8_t control[kControlLen] = {static_cast<uint8_t>((addr << 1) | 1), reg};
  const FTC_STATUS status =
      I2C_Read(*vimo_handle, control, kControlLen, kAck, kAckTimeoutMs, kBlockReadType, buf, count);
  return narrow_status(status);
}

int8_t vimo_i2c_write(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  const uint8_t control[kControlLen] = {static_cast<uint8_t>(addr << 1), reg};
  const ftc_page_write pages = {0, 0};
  const FTC_STATUS status =
      I2C_Write(*vimo_handle, control, kControlLen, kAck, kAckTimeoutMs, kStop, kPageWriteType, buf,
                count, kAck, kAckTimeoutMs, &pages);
  return narrow_status(status);
}
