// Status read and sensor identification, as seen on the bus.
#include <ostream>
#include <string>
#include <vector>

#include "driver_fixture.h"

namespace {

using scripted_bus::R;
using scripted_bus::W;
using scripted_bus::Wait;

// All six bytes differ, so a coefficient stored in the wrong place shows up in the comparison.
const Coeff kCoeff = {0x5C, 0x32, 0x02, 0x58, 0x9C, 0x7B};

// Supplies the last part of each generated test name. GoogleTest wants these names unique within a
// suite and made of letters, digits and underscores, so new rows must keep to that.
template <class Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// ---- status register ----

struct StatusRow {
  const char* name;
  uint8_t reg_value;
  bool fail;
  // Signed as the bus callback returns it, whereas the driver's result is unsigned: a status of -1
  // is expected back as 0xFF.
  int8_t bus_status;
  uint8_t want_rc;
  uint8_t want_status;  // what the caller's byte holds afterwards (it starts at 0x5A)
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in failure
// messages in place of the raw bytes of the struct.
void PrintTo(const StatusRow& row, std::ostream* os) { *os << row.name; }

class ReadStatus : public DriverTest, public ::testing::WithParamInterface<StatusRow> {};

TEST_P(ReadStatus, ReadsOneByteAndPassesBusFailuresThrough) {
  const StatusRow& row = GetParam();
  scripted_bus::set_regs(0x94, {row.reg_value});
  if (row.fail) scripted_bus::fail_transfer(1, row.bus_status);
  // The start value differs from the 0xA5 filler that the scripted bus leaves after a failed read,
  // so the check on status also catches filler being passed on to the caller.
  uint8_t status = 0x5A;
  EXPECT_EQ(kesto_read_status(&dev, &status), row.want_rc);
  EXPECT_EQ(status, row.want_status);
  EXPECT_EQ(scripted_bus::log(), (Events{R(0x94, 1)}));
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ReadStatus,
    ::testing::Values(StatusRow{"idle", 0x00, false, 0, KESTO_OK, 0x00},
                      StatusRow{"busy_in_step_1", 0x81, false, 0, KESTO_OK, 0x81},
                      StatusRow{"all_bits", 0xFF, false, 0, KESTO_OK, 0xFF},
                      // The transport's status comes back as is, even
                      // where it coincides with a driver code.
                      StatusRow{"bus_status_5", 0x00, true, 5, 5, 0x5A},
                      StatusRow{"bus_status_3", 0x00, true, 3, 3, 0x5A},
                      StatusRow{"bus_status_minus_1", 0x00, true, -1, 0xFF, 0x5A}),
    row_name<StatusRow>);

// ---- busy wait ----

struct BusyRow {
  const char* name;
  unsigned busy_reads;  // status reads that show the busy bit before the ready value
  uint8_t busy_value;
  uint8_t ready_value;
  // Each attempt is a command write, a 200 ms wait and a status read, so three attempts put nine
  // events in the log.
  unsigned want_attempts;
  uint8_t want_rc;
};

void PrintTo(const BusyRow& row, std::ostream* os) { *os << row.name; }

class IdentifyBusyWait : public DriverTest, public ::testing::WithParamInterface<BusyRow> {};

TEST_P(IdentifyBusyWait, PollsUntilReadyOrGivesUpAtTheThousandthAttempt) {
  const BusyRow& row = GetParam();
  load_sensor(kCoeff);
  // The script answers status reads ahead of the register image. Two busy reads give busy, busy,
  // ready and hence three attempts; 1500 outlast the thousand attempts, so the ready value is not
  // reached.
  std::vector<uint8_t> script(row.busy_reads, row.busy_value);
  script.push_back(row.ready_value);
  scripted_bus::script_status(script);

  EXPECT_EQ(kesto_read_sensor_info(&dev), row.want_rc);

  Events want = ident_attempts(row.want_attempts);
  // The identifier and coefficient reads are expected after a successful wait; a timeout must end
  // the traffic with the last status read.
  if (row.want_rc == KESTO_OK) want = want + ident_reads();
  EXPECT_EQ(scripted_bus::log(), want);

  scripted_bus::clear_log();
  if (row.want_rc == KESTO_OK) {
    EXPECT_EQ(dev.product_id, 0x2310);
    EXPECT_EQ(std::vector<uint8_t>(dev.coeff, dev.coeff + 6),
              std::vector<uint8_t>(kCoeff.begin(), kCoeff.end()));
    // Starting a measurement is the probe for a selected configuration: it sends its command if
    // identification succeeded and otherwise returns KESTO_E_NOCONF without touching the bus.
    EXPECT_EQ(kesto_start_measurement(&dev), KESTO_OK);
    EXPECT_EQ(scripted_bus::log(), meas_start());
  } else {
    // The record starts zeroed and a timeout comes before the identifier is read, so the field
    // still holds 0.
    EXPECT_EQ(dev.product_id, 0);
    EXPECT_EQ(kesto_start_measurement(&dev), KESTO_E_NOCONF);
    EXPECT_TRUE(scripted_bus::log().empty());
  }
}

// The limit lies between 998 and 999 busy reads. With 998, attempt 999 reads ready and succeeds.
// With 999, attempt 1000 is still made and reads ready, yet the expected result is a timeout.
INSTANTIATE_TEST_SUITE_P(
    Driver, IdentifyBusyWait,
    ::testing::Values(BusyRow{"ready_at_once", 0, 0x80, 0x00, 1, KESTO_OK},
                      // Only bit 7 means busy; step bits alone do not.
                      BusyRow{"step_bits_without_busy", 0, 0x80, 0x07, 1, KESTO_OK},
                      BusyRow{"busy_with_step_bits_twice", 2, 0x87, 0x00, 3, KESTO_OK},
                      BusyRow{"clears_at_999th_read", 998, 0x80, 0x00, 999, KESTO_OK},
                      BusyRow{"clears_at_1000th_read", 999, 0x80, 0x00, 1000, KESTO_E_TIMEOUT},
                      BusyRow{"never_clears", 1500, 0x80, 0x00, 1000, KESTO_E_TIMEOUT}),
    row_name<BusyRow>);

// ---- product identifier ----

struct ProductRow {
  const char* name;
  // Contents of registers 0x00 and 0x01, high byte first: 0x23 and 0x10 make 0x2310.
  uint8_t hi, lo;
  uint16_t want_id;
  uint8_t want_rc;
};

void PrintTo(const ProductRow& row, std::ostream* os) { *os << row.name; }

class IdentifyProduct : public DriverTest, public ::testing::WithParamInterface<ProductRow> {};

TEST_P(IdentifyProduct, SelectsConfigurationOnlyForTheSupportedProduct) {
  const ProductRow& row = GetParam();
  load_sensor(kCoeff);
  // This has to follow load_sensor, which writes the supported identifier to the same two
  // registers.
  scripted_bus::set_regs(0x00, {row.hi, row.lo});

  EXPECT_EQ(kesto_read_sensor_info(&dev), row.want_rc);
  EXPECT_EQ(scripted_bus::log(), ident_attempt() + ident_reads());
  // The identifier is stored even when the product is refused, so a caller can still see what was
  // found.
  EXPECT_EQ(dev.product_id, row.want_id);
  // The coefficients are kept whatever the product.
  EXPECT_EQ(std::vector<uint8_t>(dev.coeff, dev.coeff + 6),
            std::vector<uint8_t>(kCoeff.begin(), kCoeff.end()));

  scripted_bus::clear_log();
  // A resistance of -1 serves as a marker: it must still be there after the refused read below.
  float rmox = -1.0f;
  if (row.want_rc == KESTO_OK) {
    EXPECT_EQ(kesto_init_measurement(&dev), KESTO_OK);
    EXPECT_FALSE(scripted_bus::log().empty());
  } else {
    EXPECT_EQ(kesto_init_sensor(&dev), KESTO_E_NOCONF);
    EXPECT_EQ(kesto_init_measurement(&dev), KESTO_E_NOCONF);
    EXPECT_EQ(kesto_start_measurement(&dev), KESTO_E_NOCONF);
    EXPECT_EQ(kesto_read_rmox(&dev, &rmox), KESTO_E_NOCONF);
    EXPECT_TRUE(scripted_bus::log().empty());
    EXPECT_EQ(rmox, -1.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Driver, IdentifyProduct,
    ::testing::Values(ProductRow{"supported", 0x23, 0x10, 0x2310, KESTO_OK},
                      ProductRow{"bytes_swapped", 0x10, 0x23, 0x1023, KESTO_E_PRODUCT},
                      ProductRow{"low_byte_differs", 0x23, 0x11, 0x2311, KESTO_E_PRODUCT},
                      ProductRow{"no_identifier", 0x00, 0x00, 0x0000, KESTO_E_PRODUCT}),
    row_name<ProductRow>);

TEST_F(DriverTest, UnsupportedProductAfterASuccessfulIdentificationKeepsTheConfiguration) {
  ASSERT_NO_FATAL_FAILURE(identify(kCoeff));
  // The swapped identifier makes the second identification fail on a record that is already
  // configured. Afterwards product_id names the refused product while the earlier configuration
  // stays in force, so product_id alone does not tell whether the record can be used.
  scripted_bus::set_regs(0x00, {0x10, 0x23});
  EXPECT_EQ(kesto_read_sensor_info(&dev), KESTO_E_PRODUCT);
  EXPECT_EQ(dev.product_id, 0x1023);

  scripted_bus::clear_log();
  EXPECT_EQ(kesto_start_measurement(&dev), KESTO_OK);
  EXPECT_EQ(scripted_bus::log(), meas_start());
}

// ---- failed transfers during identification ----

// With one busy read first, identification makes these transfers:
// 1 write 0x93, 2 read 0x94, 3 write 0x93, 4 read 0x94, 5 read 0x00, 6 read 0x20.
struct IdentFailRow {
  const char* name;
  unsigned fail_at;
  int8_t bus_status;
  uint8_t want_rc;
  // Includes the failed transfer itself, because the scripted bus logs a transfer before it
  // decides whether to fail it.
  Events want_log;
  // Stays 0 unless the failure comes after the identifier read, as in the coefficient row.
  uint16_t want_id;
};

void PrintTo(const IdentFailRow& row, std::ostream* os) { *os << row.name; }

class IdentifyFailure : public DriverTest, public ::testing::WithParamInterface<IdentFailRow> {};

TEST_P(IdentifyFailure, StopsAtTheFailedTransfer) {
  const IdentFailRow& row = GetParam();
  load_sensor(kCoeff);
  // One busy answer forces a second attempt; without it transfers 3 and 4 would already be the
  // identifier and coefficient reads.
  scripted_bus::script_status({0x80, 0x00});
  scripted_bus::fail_transfer(row.fail_at, row.bus_status);

  EXPECT_EQ(kesto_read_sensor_info(&dev), row.want_rc);
  EXPECT_EQ(scripted_bus::log(), row.want_log);
  EXPECT_EQ(dev.product_id, row.want_id);

  scripted_bus::clear_log();
  // A stored identifier is not enough: when the coefficient read fails, product_id is already
  // 0x2310, but no configuration may have been selected.
  EXPECT_EQ(kesto_start_measurement(&dev), KESTO_E_NOCONF);
  EXPECT_TRUE(scripted_bus::log().empty());
}

// Failed command writes, identifier reads and coefficient reads all become KESTO_E_BUS whatever
// the bus status was. A failed status read returns that status itself, so 5 stays 5 and -1 becomes
// 0xFF.
INSTANTIATE_TEST_SUITE_P(
    Driver, IdentifyFailure,
    ::testing::Values(
        // A failed command write is reported before any wait.
        IdentFailRow{"first_command_write", 1, -1, KESTO_E_BUS, {W(0x93, {0x00})}, 0},
        IdentFailRow{"first_command_write_status_5", 1, 5, KESTO_E_BUS, {W(0x93, {0x00})}, 0},
        IdentFailRow{"first_status_read_5", 2, 5, 5, ident_attempt(), 0},
        IdentFailRow{"first_status_read_minus_1", 2, -1, 0xFF, ident_attempt(), 0},
        IdentFailRow{"second_command_write", 3, -1, KESTO_E_BUS,
                     ident_attempt() + Events{W(0x93, {0x00})}, 0},
        IdentFailRow{"second_status_read_2", 4, 2, 2, ident_attempts(2), 0},
        IdentFailRow{"identifier_read", 5, -1, KESTO_E_BUS, ident_attempts(2) + Events{R(0x00, 2)},
                     0},
        // The identifier is stored before the coefficients are read.
        IdentFailRow{"coefficient_read", 6, 1, KESTO_E_BUS, ident_attempts(2) + ident_reads(),
                     0x2310}),
    row_name<IdentFailRow>);

}  // namespace
