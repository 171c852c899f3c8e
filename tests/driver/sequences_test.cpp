// Initialization, measurement set-up and start, and the resistance read, as seen on the
// bus.
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "driver_fixture.h"

namespace {

using scripted_bus::R;
using scripted_bus::W;
using scripted_bus::Wait;

// Turns the row's name into the test's name, so names must be unique within a suite and hold
// letters, digits and underscores only. The unnamed namespace keeps this template apart from the
// one of the same name in the identification tests.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

using Bytes = std::pair<uint8_t, uint8_t>;

// ---- set-point ----

struct SetpointRow {
  const char* name;
  // Coefficients 2 to 5, from which both set-points are computed.
  uint8_t c2, c3, c4, c5;
  // The set-point as written to registers 0x40 and 0x41, high byte first: {0x07, 0x80} is 1920.
  Bytes want_init;
  std::optional<Bytes> want_meas;  // empty: out of range
};

void PrintTo(const SetpointRow& row, std::ostream* os) { *os << row.name; }

class Setpoint : public DriverTest, public ::testing::WithParamInterface<SetpointRow> {};

// Runs both sequences on one identified record, because initialization and measurement derive
// different set-points from the same coefficients.
TEST_P(Setpoint, WrittenBytesOfBothSequences) {
  const SetpointRow& row = GetParam();
  // The first two coefficients are fixed at values other than zero. The bring-up test has 0x00 in
  // the first place and expects the same bytes for c2 = 1, so that coefficient has no part in the
  // set-point.
  ASSERT_NO_FATAL_FAILURE(identify({0x11, 0x32, row.c2, row.c3, row.c4, row.c5}));

  // Initialization is expected to succeed in every row, including those whose measurement
  // set-point is out of range: meas_5122 still writes 0x0866, which is 2150.
  EXPECT_EQ(kesto_init_sensor(&dev), KESTO_OK);
  EXPECT_EQ(scripted_bus::log(), init_sequence(row.want_init.first, row.want_init.second));

  scripted_bus::clear_log();
  if (row.want_meas) {
    EXPECT_EQ(kesto_init_measurement(&dev), KESTO_OK);
    EXPECT_EQ(scripted_bus::log(), meas_config(row.want_meas->first, row.want_meas->second));
  } else {
    // Out of range is found after the fault read and before any register is written.
    EXPECT_EQ(kesto_init_measurement(&dev), KESTO_E_RANGE);
    EXPECT_EQ(scripted_bus::log(), (Events{R(0xB7, 1)}));
  }
}

// Set-points are truncated to whole numbers, so 9.6 is written as 0x09 and 18.67 as 0x12. The
// upper limit belongs to the range: 4096 is still written, as 0x10 0x00. Rows near an integer pin
// down the floating-point precision of each step, so a change of type or of evaluation order can
// break them.
INSTANTIATE_TEST_SUITE_P(
    Driver, Setpoint,
    ::testing::Values(
        SetpointRow{"all_zero", 0, 0, 0, 0, {0x00, 0x00}, Bytes{0x00, 0x00}},
        SetpointRow{"c2_only", 1, 0, 0, 0, {0x00, 0x09}, Bytes{0x00, 0x12}},  // 9.6 and 18.67
        SetpointRow{"typical", 2, 88, 156, 123, {0x00, 0x11}, Bytes{0x00, 0x2B}},
        // Values just below an integer round up in single precision before truncation.
        SetpointRow{"init_just_below_13", 1, 126, 183, 34, {0x00, 0x0D}, Bytes{0x00, 0x1E}},
        SetpointRow{"meas_just_below_24", 1, 63, 207, 113, {0x00, 0x09}, Bytes{0x00, 0x18}},
        // 34.9999984 in double; single-precision arithmetic throughout would give 34.
        SetpointRow{"meas_just_below_35", 1, 228, 51, 55, {0x00, 0x10}, Bytes{0x00, 0x23}},
        SetpointRow{"meas_exactly_4096", 240, 0, 0, 120, {0x07, 0x80}, Bytes{0x10, 0x00}},
        SetpointRow{"meas_a_hair_above_4096", 243, 179, 5, 143, {0x07, 0x4D}, Bytes{0x10, 0x00}},
        // Above 4096 by less than one: rejected, not truncated to 4096.
        SetpointRow{"meas_4096_38", 204, 237, 255, 100, {0x05, 0xDA}, std::nullopt},
        SetpointRow{"meas_5122", 234, 96, 255, 0, {0x08, 0x66}, std::nullopt},
        SetpointRow{"all_max", 255, 255, 255, 255, {0x04, 0x6B}, std::nullopt}),
    row_name<SetpointRow>);

// ---- initialization result ----

TEST_F(DriverTest, InitializationStoresReferencesHighByteFirst) {
  ASSERT_NO_FATAL_FAILURE(identify({0, 0, 0, 0, 0, 0}));
  // One four-byte read covers 0x97 to 0x9A: the first two bytes are the low reference, the last
  // two the high one. Four different bytes reveal any swap.
  scripted_bus::set_regs(0x97, {0x12, 0x34, 0xAB, 0xCD});
  EXPECT_EQ(kesto_init_sensor(&dev), KESTO_OK);
  EXPECT_EQ(dev.mox_ref_low, 0x1234);
  EXPECT_EQ(dev.mox_ref_high, 0xABCD);
}

struct InitBusyRow {
  const char* name;
  uint8_t status;
  uint8_t want_rc;
};

void PrintTo(const InitBusyRow& row, std::ostream* os) { *os << row.name; }

class InitBusy : public DriverTest, public ::testing::WithParamInterface<InitBusyRow> {};

TEST_P(InitBusy, BusyTwentyMillisecondsAfterTheStartIsATimeout) {
  const InitBusyRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(identify({0, 0, 0, 0, 0, 0}));
  scripted_bus::set_regs(0x97, {0x01, 0x02, 0x03, 0x04});
  // A single scripted answer is enough to catch a retry: a second status read would get 0x00 from
  // the register image, and the busy rows would then succeed.
  scripted_bus::script_status({row.status});
  // Markers that differ from the 0x0102 and 0x0304 waiting in the registers, so the checks can
  // tell a stored result from an untouched field.
  dev.mox_ref_low = 0xBEEF;
  dev.mox_ref_high = 0xCAFE;

  EXPECT_EQ(kesto_init_sensor(&dev), row.want_rc);
  Events want = init_sequence(0x00, 0x00);
  // The last event of the full sequence is the four-byte read of 0x97, which a timeout must not
  // reach.
  if (row.want_rc != KESTO_OK) want.pop_back();  // no result read, no retry
  EXPECT_EQ(scripted_bus::log(), want);
  EXPECT_EQ(dev.mox_ref_low, row.want_rc == KESTO_OK ? 0x0102 : 0xBEEF);
  EXPECT_EQ(dev.mox_ref_high, row.want_rc == KESTO_OK ? 0x0304 : 0xCAFE);
}

INSTANTIATE_TEST_SUITE_P(Driver, InitBusy,
                         ::testing::Values(InitBusyRow{"ready", 0x00, KESTO_OK},
                                           InitBusyRow{"step_bits_only", 0x07, KESTO_OK},
                                           InitBusyRow{"busy", 0x80, KESTO_E_TIMEOUT},
                                           InitBusyRow{"busy_in_step", 0x81, KESTO_E_TIMEOUT}),
                         row_name<InitBusyRow>);

// ---- resistance ----

struct RmoxRow {
  const char* name;
  uint8_t coeff1;
  uint16_t ref_low, ref_high, adc;
  // Compared for exact equality, so it must be the very float that the driver's rounding gives.
  float want;
};

void PrintTo(const RmoxRow& row, std::ostream* os) { *os << row.name; }

class ReadRmox : public DriverTest, public ::testing::WithParamInterface<RmoxRow> {};

TEST_P(ReadRmox, ConvertsTheResult) {
  const RmoxRow& row = GetParam();
  // The result bytes below must be set after this call, because it fills 0x97 to 0x9A with the
  // references and would overwrite them.
  ASSERT_NO_FATAL_FAILURE(
      identify_and_init({0, row.coeff1, 0, 0, 0, 0}, row.ref_low, row.ref_high));
  scripted_bus::set_regs(
      0x99, {static_cast<uint8_t>(row.adc >> 8), static_cast<uint8_t>(row.adc & 0xFF)});
  float rmox = -1.0f;
  EXPECT_EQ(kesto_read_rmox(&dev, &rmox), KESTO_OK);
  EXPECT_EQ(rmox, row.want);
  EXPECT_EQ(scripted_bus::log(), result_read());
}

// Between the references the rows fit coeff1 * 1000 * (adc - low) / (high - adc). For mid_range
// that is 50000 * 400 / 400 = 50000, for upper_range 50000 * 600 / 200 = 150000. A reading below
// the low reference gives 0.001; one at or above the high reference gives 1e10, which also avoids
// dividing by zero. The value 1e10 is no ceiling, since full_scale yields 1.67e10 by the formula.
INSTANTIATE_TEST_SUITE_P(
    Driver, ReadRmox,
    ::testing::Values(RmoxRow{"mid_range", 50, 100, 900, 500, 50000.0f},
                      RmoxRow{"upper_range", 50, 100, 900, 700, 150000.0f},
                      RmoxRow{"at_lower_reference", 50, 100, 900, 100, 0.0f},
                      RmoxRow{"below_lower_reference", 50, 100, 900, 99, 0.001f},
                      RmoxRow{"at_upper_reference", 50, 100, 900, 900, 1e10f},
                      RmoxRow{"above_upper_reference", 50, 100, 900, 901, 1e10f},
                      // With swapped references the lower test wins between them...
                      RmoxRow{"swapped_references_between", 50, 900, 100, 500, 0.001f},
                      // ...and at the lower one the upper test applies.
                      RmoxRow{"swapped_references_at_lower", 50, 900, 100, 900, 1e10f},
                      RmoxRow{"full_scale", 255, 0, 65535, 65534, 1.671117e10f},
                      // Double precision then rounded once; single-precision steps give
                      // 84671.65625.
                      RmoxRow{"rounded_once", 255, 0, 40000, 9971, 84671.6484375f}),
    row_name<RmoxRow>);

TEST_F(DriverTest, NonZeroFaultByteDiscardsTheResult) {
  ASSERT_NO_FATAL_FAILURE(identify_and_init({0, 50, 0, 0, 0, 0}, 100, 900));
  // These bytes are 500, which would convert to 50000 with the references 100 and 900, so only the
  // fault byte can be the reason for the error.
  scripted_bus::set_regs(0x99, {0x01, 0xF4});
  scripted_bus::set_regs(0xB7, {0x01});
  float rmox = -1.0f;
  EXPECT_EQ(kesto_read_rmox(&dev, &rmox), KESTO_E_SENSOR);
  EXPECT_EQ(rmox, -1.0f);
  // The result is read before the fault byte, so both reads appear on the bus even though the
  // value is discarded.
  EXPECT_EQ(scripted_bus::log(), result_read());
}

// ---- the whole bring-up ----

TEST_F(DriverTest, BringUpAddressesTheRecordsDeviceInOrder) {
  // Any address other than the builders' default will do; an operation that ignored the record's
  // own address would then show in the log.
  constexpr uint8_t kOther = 0x11;
  dev = scripted_bus::device(kOther);
  load_sensor({0x00, 0x32, 1, 0, 0, 0});
  scripted_bus::set_regs(0x97, {0x00, 0x64, 0x03, 0x84});  // references 100 and 900
  // Used up in order: busy and ready by the two identification attempts, ready by the check after
  // initialization, and 0x01 by the explicit status read further down.
  scripted_bus::script_status({0x80, 0x00, 0x00, 0x01});

  ASSERT_EQ(kesto_read_sensor_info(&dev), KESTO_OK);
  ASSERT_EQ(kesto_init_sensor(&dev), KESTO_OK);
  // The measurement result shares registers 0x99..0x9A with the initialization result.
  scripted_bus::set_regs(0x99, {0x01, 0xF4});  // 500
  ASSERT_EQ(kesto_init_measurement(&dev), KESTO_OK);
  ASSERT_EQ(kesto_start_measurement(&dev), KESTO_OK);
  uint8_t status = 0;
  ASSERT_EQ(kesto_read_status(&dev, &status), KESTO_OK);
  EXPECT_EQ(status, 0x01);
  float rmox = 0.0f;
  ASSERT_EQ(kesto_read_rmox(&dev, &rmox), KESTO_OK);
  EXPECT_EQ(rmox, 50000.0f);

  // One comparison covers the whole traffic, waits included. The bytes 0x09 and 0x12 are the two
  // set-points for c2 = 1, and the lone read of 0x94 comes from the explicit status call.
  EXPECT_EQ(scripted_bus::log(), ident_attempts(2, kOther) + ident_reads(kOther) +
                                     init_sequence(0x00, 0x09, kOther) +
                                     meas_config(0x00, 0x12, kOther) + meas_start(kOther) +
                                     Events{R(0x94, 1, kOther)} + result_read(kOther));
}

// ---- failures ----

enum class Op { init_sensor, init_measurement, start_measurement, read_rmox };

// Gives all four operations one signature so that tests can loop over them or name them in a row.
// The rmox pointer is passed on for read_rmox and ignored otherwise.
uint8_t run(Op op, kesto_device* dev, float* rmox) {
  switch (op) {
    case Op::init_sensor:
      return kesto_init_sensor(dev);
    case Op::init_measurement:
      return kesto_init_measurement(dev);
    case Op::start_measurement:
      return kesto_start_measurement(dev);
    case Op::read_rmox:
      return kesto_read_rmox(dev, rmox);
  }
  // Each enumerator returns above, so this is reached only with a value outside the enum.
  return 0xEE;
}

// Traffic of a successful call with the coefficients used below (c2 = 1).
Events success_log(Op op) {
  switch (op) {
    case Op::init_sensor:
      return init_sequence(0x00, 0x09);
    case Op::init_measurement:
      return meas_config(0x00, 0x12);
    case Op::start_measurement:
      return meas_start();
    case Op::read_rmox:
      return result_read();
  }
  return {};
}

// The log up to and including the n-th transfer (waits are not transfers).
Events through_transfer(const Events& all, unsigned n) {
  Events out;
  unsigned seen = 0;
  for (const auto& e : all) {
    out.push_back(e);
    // A wait is copied but not counted. For initialization, n = 7 gives eight events: six
    // transfers, the 20 ms wait and the status read. With n = 6 the copy ends at the start
    // command, so a wait after a failed command would be a mismatch. If n exceeds the number of
    // transfers, the whole log comes back.
    if (e.kind != scripted_bus::Kind::wait && ++seen == n) break;
  }
  return out;
}

TEST_F(DriverTest, WithoutIdentificationEveryOperationReportsNoConfigurationBeforeAnyTraffic) {
  for (Op op : {Op::init_sensor, Op::init_measurement, Op::start_measurement, Op::read_rmox}) {
    // Labels a failure with the number of the operation, since all four share the checks in this
    // loop.
    SCOPED_TRACE(static_cast<int>(op));
    float rmox = -1.0f;
    EXPECT_EQ(run(op, &dev, &rmox), KESTO_E_NOCONF);
    EXPECT_EQ(rmox, -1.0f);
  }
  // Checked once after the loop, because the log gathers the traffic of all four calls.
  EXPECT_TRUE(scripted_bus::log().empty());
}

struct FailRow {
  const char* name;
  Op op;
  // Position among the operation's own transfers, starting at 1; waits do not count.
  unsigned fail_at;
  int8_t bus_status;
  uint8_t want_rc;
};

void PrintTo(const FailRow& row, std::ostream* os) { *os << row.name; }

class OperationFailure : public DriverTest, public ::testing::WithParamInterface<FailRow> {};

TEST_P(OperationFailure, StopsAtTheFailedTransferAndLeavesOutputsAlone) {
  const FailRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(identify_and_init({0, 50, 1, 0, 0, 0}, 100, 900));
  // A second initialization would find other references; a failed one must not store them.
  scripted_bus::set_regs(0x97, {0x11, 0x11, 0x22, 0x22});
  // Armed after the set-up, so transfer 1 is the first one of the operation under test.
  scripted_bus::fail_transfer(row.fail_at, row.bus_status);

  float rmox = -1.0f;
  // Operations other than the resistance read leave rmox alone by their nature, which lets one set
  // of checks serve every row.
  EXPECT_EQ(run(row.op, &dev, &rmox), row.want_rc);
  EXPECT_EQ(scripted_bus::log(), through_transfer(success_log(row.op), row.fail_at));
  EXPECT_EQ(rmox, -1.0f);
  // These are the references from the set-up. For a failed initialization they must not have
  // become 0x1111 and 0x2222.
  EXPECT_EQ(dev.mox_ref_low, 100);
  EXPECT_EQ(dev.mox_ref_high, 900);
}

// Every transfer of every operation has a row: eight for initialization, five for measurement
// set-up, one for the start and two for the result. A transfer added to or removed from a sequence
// shifts the numbers of those after it, so these rows have to change with the sequences in the
// fixture.
INSTANTIATE_TEST_SUITE_P(
    Driver, OperationFailure,
    ::testing::Values(FailRow{"init_fault_read", Op::init_sensor, 1, -1, KESTO_E_BUS},
                      FailRow{"init_setpoint_write", Op::init_sensor, 2, 6, KESTO_E_BUS},
                      FailRow{"init_block_a", Op::init_sensor, 3, -1, KESTO_E_BUS},
                      FailRow{"init_block_b", Op::init_sensor, 4, 1, KESTO_E_BUS},
                      FailRow{"init_block_c", Op::init_sensor, 5, -1, KESTO_E_BUS},
                      FailRow{"init_start_command", Op::init_sensor, 6, -1, KESTO_E_BUS},
                      // The status read hands its bus status on unchanged.
                      FailRow{"init_status_read_5", Op::init_sensor, 7, 5, 5},
                      FailRow{"init_status_read_minus_2", Op::init_sensor, 7, -2, 0xFE},
                      FailRow{"init_result_read", Op::init_sensor, 8, -1, KESTO_E_BUS},
                      FailRow{"meas_fault_read", Op::init_measurement, 1, -1, KESTO_E_BUS},
                      FailRow{"meas_setpoint_write", Op::init_measurement, 2, 4, KESTO_E_BUS},
                      FailRow{"meas_block_a", Op::init_measurement, 3, -1, KESTO_E_BUS},
                      FailRow{"meas_block_b", Op::init_measurement, 4, -1, KESTO_E_BUS},
                      FailRow{"meas_block_c", Op::init_measurement, 5, -1, KESTO_E_BUS},
                      FailRow{"start_command", Op::start_measurement, 1, 2, KESTO_E_BUS},
                      FailRow{"result_read", Op::read_rmox, 1, -1, KESTO_E_BUS},
                      FailRow{"result_fault_read", Op::read_rmox, 2, 6, KESTO_E_BUS}),
    row_name<FailRow>);

}  // namespace
