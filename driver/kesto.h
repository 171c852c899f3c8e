// Driver for the kesto MOX gas sensor (I2C). The driver owns no hardware: every bus
// transfer and every wait goes through the callbacks in the device record.
#pragma once

#include <cstdint>

// Reads (or writes) `count` bytes starting at register `reg` of the device at 7-bit
// address `addr`. Returns 0 on success, any other value on failure.
typedef int8_t (*kesto_bus_fn)(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count);
// Blocks the caller for `ms` milliseconds.
typedef void (*kesto_wait_fn)(uint32_t ms);

// The sensor device record. The caller owns it and sets i2c_address and the callbacks;
// the driver fills product_id and coeff (identification) and the ADC references
// (initialization).
struct kesto_device {
  uint8_t i2c_address;
  uint16_t product_id;
  uint8_t coeff[6];
  uint16_t mox_ref_low;
  uint16_t mox_ref_high;
  kesto_bus_fn read_reg;
  kesto_bus_fn write_reg;
  kesto_wait_fn wait_ms;
};

// Driver result codes.
inline constexpr uint8_t KESTO_OK = 0;
inline constexpr uint8_t KESTO_E_RANGE = 1;    // set-point outside 0..4096
inline constexpr uint8_t KESTO_E_TIMEOUT = 2;  // busy bit did not clear in time
inline constexpr uint8_t KESTO_E_BUS = 3;      // a transfer through the callbacks failed
inline constexpr uint8_t KESTO_E_PRODUCT = 4;  // product identifier is not KESTO_PRODUCT_ID
inline constexpr uint8_t KESTO_E_NOCONF = 5;   // no configuration record selected
inline constexpr uint8_t KESTO_E_SENSOR = 6;   // fault byte non-zero after a result read

inline constexpr uint16_t KESTO_PRODUCT_ID = 0x2310;

// Register map (multi-byte values are high byte first).
inline constexpr uint8_t REG_PRODUCT_ID = 0x00;
inline constexpr uint8_t REG_COEFF = 0x20;
inline constexpr uint8_t REG_CMD = 0x93;
inline constexpr uint8_t REG_STATUS = 0x94;
inline constexpr uint8_t REG_FAULT = 0xB7;

inline constexpr uint8_t STATUS_BUSY = 0x80;
inline constexpr uint8_t STATUS_STEP_MASK = 0x07;

// Reads the status register into *status. On a bus failure returns the bus status
// itself (not KESTO_E_BUS) and leaves *status untouched.
uint8_t kesto_read_status(kesto_device* dev, uint8_t* status);
// Waits for the busy bit to clear, reads product_id and coeff, and selects the
// configuration records when the product is supported.
uint8_t kesto_read_sensor_info(kesto_device* dev);
// Runs the initialization sequence and stores the two ADC references.
uint8_t kesto_init_sensor(kesto_device* dev);
// Writes the measurement configuration (set-point and fixed blocks).
uint8_t kesto_init_measurement(kesto_device* dev);
// Starts the repeating measurement sequence.
uint8_t kesto_start_measurement(kesto_device* dev);
// Reads one result and stores the sensor resistance in ohms in *rmox; *rmox is left
// untouched on every failure.
uint8_t kesto_read_rmox(kesto_device* dev, float* rmox);
