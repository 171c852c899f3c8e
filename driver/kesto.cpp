// Sensor register protocol of the kesto MOX gas sensor. All traffic goes through the
// callbacks of the device record, so the same code runs over the real bridge, the
// simulator and the test bus.
#include "kesto.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "ext_precision.h"
#include "kesto_conf.h"

namespace {

// Selected by a successful identification and never cleared; one sensor per process.
const kesto_conf* init_conf = nullptr;
const kesto_conf* meas_conf = nullptr;

constexpr uint16_t kIdentAttempts = 1000;
constexpr uint32_t kIdentWaitMs = 200;
constexpr uint32_t kInitWaitMs = 20;
constexpr uint8_t kIdentCmd = 0x00;

// Work buffers hold the set-point and the result of a sequence.
constexpr std::size_t kInitWorkLen = 4;
constexpr std::size_t kMeasWorkLen = 2;
// Fixed blocks are copied before they are handed to the bus callback, which takes a
// mutable buffer; the constant tables must never be written through it.
constexpr std::size_t kMaxBlockLen = 6;

constexpr bool fits(const reg_block& b, std::size_t cap) { return b.len <= cap; }
constexpr bool blocks_fit(const kesto_conf& c) {
  return fits(c.block_a, kMaxBlockLen) && fits(c.block_b, kMaxBlockLen) &&
         fits(c.block_c, kMaxBlockLen);
}
static_assert(fits(kestoi.setpoint, kInitWorkLen) && fits(kestoi.result, kInitWorkLen) &&
                  kestoi.setpoint.len >= 2,
              "initialization record does not fit its work buffer");
static_assert(fits(kesto7020.setpoint, kMeasWorkLen) && fits(kesto7020.result, kMeasWorkLen) &&
                  kesto7020.setpoint.len >= 2 && kesto7020.result.len >= 2,
              "measurement record does not fit its work buffer");
static_assert(blocks_fit(kestoi) && blocks_fit(kesto7020),
              "fixed block longer than the copy buffer");

// The set-point formula:
//   setpoint = -(c2 * 256 + c3) * ((c4 + 640) * (c5 + T) - 512000) / 12288000
// with the offset T of the sequence; a set-point outside 0 to 4096 is out of range.
constexpr int kInitOffset = 80;
constexpr int kMeasOffset = -600;
constexpr int kSetpointC4Offset = 640;
constexpr int kSetpointBias = 512000;
constexpr double kSetpointDivisor = 12288000.0;
constexpr float kSetpointMax = 4096.0f;

// The resistance from an ADC value between the two references: coeff[1] is in kilo-ohms.
// Below the lower reference and at or above the upper one the resistance is pinned.
constexpr double kOhmsPerKiloOhm = 1000.0;
constexpr float kRmoxBelowLowRef = 0.001f;
constexpr float kRmoxAtHighRef = 1e10f;

uint8_t write_byte(kesto_device* dev, uint8_t reg, uint8_t value) {
  uint8_t b = value;
  return dev->write_reg(dev->i2c_address, reg, &b, 1) == 0 ? KESTO_OK : KESTO_E_BUS;
}

uint8_t read_fault(kesto_device* dev, uint8_t* fault) {
  return dev->read_reg(dev->i2c_address, REG_FAULT, fault, 1) == 0 ? KESTO_OK : KESTO_E_BUS;
}

uint8_t write_fixed_block(kesto_device* dev, const reg_block& block) {
  std::array<uint8_t, kMaxBlockLen> copy{};
  for (std::size_t i = 0; i < block.len; ++i) copy[i] = block.data[i];
  return dev->write_reg(dev->i2c_address, block.reg, copy.data(), block.len) == 0 ? KESTO_OK
                                                                                  : KESTO_E_BUS;
}

uint8_t write_fixed_blocks(kesto_device* dev, const kesto_conf& conf) {
  for (const reg_block* b : {&conf.block_a, &conf.block_b, &conf.block_c}) {
    if (write_fixed_block(dev, *b) != KESTO_OK) return KESTO_E_BUS;
  }
  return KESTO_OK;
}

// Set-point register value for the sequence with the given temperature offset. The
// value is formed in double, stored as float, range-checked and only then truncated,
// so a result a hair below an integer lands on that integer. Writes the two bytes
// (high first) to out[0..1].
uint8_t compute_setpoint(const kesto_device* dev, int offset, uint8_t* out) {
  const int c2 = dev->coeff[2];
  const int c3 = dev->coeff[3];
  const int c4 = dev->coeff[4];
  const int c5 = dev->coeff[5];
  const double scale = -static_cast<double>(c2 * 256 + c3);
  const double factor =
      static_cast<double>((c4 + kSetpointC4Offset) * (c5 + offset) - kSetpointBias);
  const float setpoint = static_cast<float>(scale * factor / kSetpointDivisor);
  if (setpoint < 0.0f || setpoint > kSetpointMax) return KESTO_E_RANGE;
  const auto n = static_cast<uint16_t>(static_cast<int>(setpoint));
  out[0] = static_cast<uint8_t>(n >> 8);
  out[1] = static_cast<uint8_t>(n & 0xFF);
  return KESTO_OK;
}

}  // namespace

uint8_t kesto_read_status(kesto_device* dev, uint8_t* status) {
  uint8_t value = 0;
  const int8_t rc = dev->read_reg(dev->i2c_address, REG_STATUS, &value, 1);
  // The caller gets the transport's own status so it can tell bus faults apart.
  if (rc != 0) return static_cast<uint8_t>(rc);
  *status = value;
  return KESTO_OK;
}

uint8_t kesto_read_sensor_info(kesto_device* dev) {
  uint16_t attempts = 0;
  uint8_t status = 0;
  do {
    if (write_byte(dev, REG_CMD, kIdentCmd) != KESTO_OK) return KESTO_E_BUS;
    dev->wait_ms(kIdentWaitMs);
    const uint8_t rc = kesto_read_status(dev, &status);
    if (rc != KESTO_OK) return rc;
    ++attempts;
  } while ((status & STATUS_BUSY) != 0 && attempts < kIdentAttempts);
  // The last attempt counts as a timeout even when its read shows the sensor ready.
  if (attempts >= kIdentAttempts) return KESTO_E_TIMEOUT;

  uint8_t id[2] = {0, 0};
  if (dev->read_reg(dev->i2c_address, REG_PRODUCT_ID, id, 2) != 0) return KESTO_E_BUS;
  dev->product_id = static_cast<uint16_t>(id[0] * 256 + id[1]);
  if (dev->read_reg(dev->i2c_address, REG_COEFF, dev->coeff, 6) != 0) return KESTO_E_BUS;
  if (dev->product_id != KESTO_PRODUCT_ID) return KESTO_E_PRODUCT;

  meas_conf = &kesto7020;
  init_conf = &kestoi;
  return KESTO_OK;
}

uint8_t kesto_init_sensor(kesto_device* dev) {
  if (init_conf == nullptr) return KESTO_E_NOCONF;
  const kesto_conf& conf = *init_conf;
  std::array<uint8_t, kInitWorkLen> work{};

  if (read_fault(dev, work.data()) != KESTO_OK) return KESTO_E_BUS;
  if (compute_setpoint(dev, kInitOffset, work.data()) != KESTO_OK) return KESTO_E_RANGE;
  if (dev->write_reg(dev->i2c_address, conf.setpoint.reg, work.data(), conf.setpoint.len) != 0)
    return KESTO_E_BUS;
  if (write_fixed_blocks(dev, conf) != KESTO_OK) return KESTO_E_BUS;
  if (write_byte(dev, REG_CMD, conf.start_cmd) != KESTO_OK) return KESTO_E_BUS;

  dev->wait_ms(kInitWaitMs);
  const uint8_t rc = kesto_read_status(dev, &work[0]);
  if (rc != KESTO_OK) return rc;
  if ((work[0] & STATUS_BUSY) != 0) return KESTO_E_TIMEOUT;

  if (dev->read_reg(dev->i2c_address, conf.result.reg, work.data(), conf.result.len) != 0)
    return KESTO_E_BUS;
  dev->mox_ref_low = static_cast<uint16_t>(work[0] * 256 + work[1]);
  dev->mox_ref_high = static_cast<uint16_t>(work[2] * 256 + work[3]);
  return KESTO_OK;
}

uint8_t kesto_init_measurement(kesto_device* dev) {
  if (meas_conf == nullptr) return KESTO_E_NOCONF;
  const kesto_conf& conf = *meas_conf;
  std::array<uint8_t, kMeasWorkLen> work{};

  if (read_fault(dev, work.data()) != KESTO_OK) return KESTO_E_BUS;
  if (compute_setpoint(dev, kMeasOffset, work.data()) != KESTO_OK) return KESTO_E_RANGE;
  if (dev->write_reg(dev->i2c_address, conf.setpoint.reg, work.data(), conf.setpoint.len) != 0)
    return KESTO_E_BUS;
  return write_fixed_blocks(dev, conf);
}

uint8_t kesto_start_measurement(kesto_device* dev) {
  if (meas_conf == nullptr) return KESTO_E_NOCONF;
  return write_byte(dev, REG_CMD, meas_conf->start_cmd);
}

uint8_t kesto_read_rmox(kesto_device* dev, float* rmox) {
  if (meas_conf == nullptr) return KESTO_E_NOCONF;
  const kesto_conf& conf = *meas_conf;
  std::array<uint8_t, kMeasWorkLen> work{};

  if (dev->read_reg(dev->i2c_address, conf.result.reg, work.data(), conf.result.len) != 0)
    return KESTO_E_BUS;
  const int adc = work[0] * 256 + work[1];
  uint8_t fault = 0;
  if (read_fault(dev, &fault) != KESTO_OK) return KESTO_E_BUS;
  if (fault != 0) return KESTO_E_SENSOR;

  const int above_low = adc - dev->mox_ref_low;
  const int below_high = dev->mox_ref_high - adc;
  if (above_low < 0) {
    *rmox = kRmoxBelowLowRef;
  } else if (below_high <= 0) {
    *rmox = kRmoxAtHighRef;
  } else {
    const double r = static_cast<double>(dev->coeff[1]) * kOhmsPerKiloOhm * above_low / below_high;
    *rmox = static_cast<float>(r);
  }
  return KESTO_OK;
}
