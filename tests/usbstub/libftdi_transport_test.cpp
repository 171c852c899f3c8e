// The bridge's own libftdi1 transport over the libusb stand-in: what the engine gets from
// the link it opens. A read with nothing to fetch is "nothing yet" (0), never an error,
// whatever the chip's latency timer is set to: the chip sends its bare status bytes only
// when the timer runs out, and a USB timeout shorter than that fails the read.
//
// The stand-in reads its knobs once per process, at the first libusb call; every test
// runs in a process of its own (gtest_discover_tests) and sets them first.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "ftdi_transport.h"

namespace {

void one_chip() {
  for (const char* name : {"KESTO_USB_DENIED", "KESTO_USB_CLAIMED", "KESTO_USB_UNPLUG_AFTER",
                           "KESTO_USB_FAIL_WRITE", "KESTO_USB_LOCK_DIR", "KESTO_USB_LOG"}) {
    unsetenv(name);
  }
  setenv("KESTO_USB_CHIPS", "2-1=", 1);
}

TEST(LibftdiTransport, ReadsWithNothingToFetchLastOutEveryLatencyTimer) {
  one_chip();
  ftdi_bus& bus = ftdi_system_bus();
  std::vector<ftdi_chip> chips;
  ASSERT_EQ(bus.list(chips), 0);
  ASSERT_EQ(chips.size(), 1u);
  std::unique_ptr<ftdi_link> link;
  ASSERT_EQ(bus.open(chips[0].location, 0, link), 0);
  ASSERT_EQ(link->set_bitmode(0, FTDI_BITMODE_MPSSE), 0);
  for (const uint8_t ms : {uint8_t{2}, uint8_t{16}, uint8_t{100}, uint8_t{255}}) {
    SCOPED_TRACE(static_cast<int>(ms));
    ASSERT_EQ(link->set_latency(ms), 0);
    std::array<uint8_t, 64> buf{};
    EXPECT_EQ(link->read(buf), 0) << "an idle chip reads as nothing yet";
    // And the link still carries commands and their answers.
    const std::array<uint8_t, 2> probe{0xAA, 0x87};
    ASSERT_EQ(link->write(probe), 2);
    std::vector<uint8_t> got;
    for (int i = 0; i < 4 && got.size() < 2; ++i) {
      const int r = link->read(buf);
      ASSERT_GE(r, 0);
      got.insert(got.end(), buf.begin(), buf.begin() + r);
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0xFA, 0xAA}));
  }
}

}  // namespace
