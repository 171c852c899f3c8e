// Debian's libftdi1 over the libusb stand-in, as the bridge's transport uses it: what it
// finds, what it makes of the descriptors, replies longer than a USB packet, and the
// stand-in's faults as libftdi reports them. The test links the stand-in under the real
// library's name, so libftdi1 finds it already loaded.
//
// The stand-in reads its knobs once per process, at the first libusb call; every test
// runs in a process of its own (gtest_discover_tests) and sets them first.

#include <ftdi.h>
#include <gtest/gtest.h>
#include <libusb.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void knobs(const std::vector<std::pair<const char*, const char*>>& vars) {
  static bool configured = false;
  ASSERT_FALSE(configured) << "one test per process: run the tests through ctest";
  configured = true;
  for (const char* name : {"KESTO_USB_CHIPS", "KESTO_USB_DENIED", "KESTO_USB_CLAIMED",
                           "KESTO_USB_UNPLUG_AFTER", "KESTO_USB_LOCK_DIR", "KESTO_USB_LOG"}) {
    unsetenv(name);
  }
  for (const auto& [name, value] : vars) setenv(name, value, 1);
}

struct context {
  ftdi_context* ctx = ftdi_new();
  ftdi_device_list* list = nullptr;
  ~context() {
    ftdi_list_free(&list);
    ftdi_free(ctx);
  }
  // The chips found, in bus order.
  std::vector<libusb_device*> find() {
    ftdi_list_free(&list);
    std::vector<libusb_device*> devs;
    if (ftdi_usb_find_all(ctx, &list, 0x0403, 0x6010) < 0) return devs;
    for (ftdi_device_list* d = list; d != nullptr; d = d->next) devs.push_back(d->dev);
    return devs;
  }
};

// Opens channel A of the first chip in MPSSE mode.
void open_mpsse(context& c) {
  const std::vector<libusb_device*> devs = c.find();
  ASSERT_FALSE(devs.empty());
  ASSERT_EQ(ftdi_usb_open_dev(c.ctx, devs[0]), 0) << ftdi_get_error_string(c.ctx);
  ASSERT_EQ(ftdi_set_bitmode(c.ctx, 0, BITMODE_MPSSE), 0);
}

// Reads until `n` bytes are in or two seconds have passed.
std::vector<uint8_t> read_n(ftdi_context* ctx, std::size_t n) {
  std::vector<uint8_t> got;
  std::array<uint8_t, 4096> buf{};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    const int r = ftdi_read_data(ctx, buf.data(), static_cast<int>(buf.size()));
    if (r < 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + r);
  }
  return got;
}

TEST(LibftdiOverStub, FindsEachChipWithItsStringsAndPlace) {
  knobs({{"KESTO_USB_CHIPS", "2-1=BOARD7,1-4.2="}});
  context c;
  const std::vector<libusb_device*> devs = c.find();
  ASSERT_EQ(devs.size(), 2u);
  char mnf[64], desc[64], serial[64];
  ASSERT_EQ(ftdi_usb_get_strings2(c.ctx, devs[0], mnf, 64, desc, 64, serial, 64), 0);
  EXPECT_STREQ(mnf, "FTDI");
  EXPECT_STREQ(desc, "Dual RS232-HS");
  EXPECT_STREQ(serial, "BOARD7");
  // A chip without a serial number fails that request alone.
  EXPECT_EQ(ftdi_usb_get_strings2(c.ctx, devs[1], mnf, 64, desc, 64, serial, 64), -9);
  ASSERT_EQ(ftdi_usb_get_strings2(c.ctx, devs[1], nullptr, 0, desc, 64, nullptr, 0), 0);
  EXPECT_STREQ(desc, "Dual RS232-HS");

  EXPECT_EQ(libusb_get_bus_number(devs[1]), 1);
  std::array<uint8_t, 7> ports{};
  ASSERT_EQ(libusb_get_port_numbers(devs[1], ports.data(), 7), 2);
  EXPECT_EQ(ports[0], 4);
  EXPECT_EQ(ports[1], 2);
}

TEST(LibftdiOverStub, OpensAsA2232HWith512BytePackets) {
  knobs({});
  context c;
  open_mpsse(c);
  EXPECT_EQ(c.ctx->type, TYPE_2232H);
  EXPECT_EQ(c.ctx->max_packet_size, 512u);
  EXPECT_EQ(ftdi_set_latency_timer(c.ctx, 7), 0);
  unsigned char latency = 0;
  ASSERT_EQ(ftdi_get_latency_timer(c.ctx, &latency), 0);
  EXPECT_EQ(latency, 7);
  EXPECT_EQ(ftdi_usb_close(c.ctx), 0);
}

// A reply of 1200 bytes crosses three USB packets, each with its two status bytes in
// front; libftdi must get every data byte in order and none of the status bytes. The
// commands (6 KB) also take two bulk writes.
TEST(LibftdiOverStub, LongReplyArrivesWholeAcrossPackets) {
  knobs({});
  context c;
  open_mpsse(c);
  std::vector<uint8_t> cmd;
  std::vector<uint8_t> expected;
  for (int i = 0; i < 1200; ++i) {
    const auto v = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
    cmd.insert(cmd.end(), {0x82, v, 0xFF, 0x83});  // set the high bank, read it back
    expected.push_back(v);
  }
  cmd.push_back(0x87);
  ASSERT_EQ(ftdi_write_data(c.ctx, cmd.data(), static_cast<int>(cmd.size())),
            static_cast<int>(cmd.size()));
  EXPECT_EQ(read_n(c.ctx, expected.size()), expected);
  // And then nothing more: the chip's status bytes alone read as no data.
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(ftdi_read_data(c.ctx, buf.data(), static_cast<int>(buf.size())), 0);
}

// Replies wait for send-immediate; a bad opcode is answered 0xFA and the opcode.
TEST(LibftdiOverStub, RepliesWaitForSendImmediate) {
  knobs({});
  context c;
  open_mpsse(c);
  const std::array<uint8_t, 1> probe{0xAA};
  ASSERT_EQ(ftdi_write_data(c.ctx, probe.data(), 1), 1);
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(ftdi_read_data(c.ctx, buf.data(), static_cast<int>(buf.size())), 0);
  const std::array<uint8_t, 1> flush{0x87};
  ASSERT_EQ(ftdi_write_data(c.ctx, flush.data(), 1), 1);
  EXPECT_EQ(read_n(c.ctx, 2), (std::vector<uint8_t>{0xFA, 0xAA}));
}

TEST(LibftdiOverStub, UnpluggedChipFailsAndLeavesTheList) {
  knobs({{"KESTO_USB_UNPLUG_AFTER", "1"}});
  context c;
  open_mpsse(c);
  const std::array<uint8_t, 2> cmd{0xAA, 0x87};
  EXPECT_EQ(ftdi_write_data(c.ctx, cmd.data(), 2), 2);
  EXPECT_EQ(ftdi_write_data(c.ctx, cmd.data(), 2), -1);  // libftdi folds the libusb error
  std::array<uint8_t, 64> buf{};
  EXPECT_EQ(ftdi_read_data(c.ctx, buf.data(), static_cast<int>(buf.size())),
            LIBUSB_ERROR_NO_DEVICE);
  int config = 0;
  EXPECT_EQ(libusb_get_configuration(c.ctx->usb_dev, &config), LIBUSB_ERROR_NO_DEVICE);
  context again;
  EXPECT_TRUE(again.find().empty());
}

TEST(LibftdiOverStub, ChipInUseCannotBeClaimedAndDeniedChipCannotBeOpened) {
  knobs(
      {{"KESTO_USB_CHIPS", "2-1,2-2"}, {"KESTO_USB_CLAIMED", "2-1"}, {"KESTO_USB_DENIED", "2-2"}});
  context c;
  const std::vector<libusb_device*> devs = c.find();
  ASSERT_EQ(devs.size(), 2u);
  EXPECT_EQ(ftdi_usb_open_dev(c.ctx, devs[0]), -5) << ftdi_get_error_string(c.ctx);
  EXPECT_EQ(ftdi_usb_open_dev(c.ctx, devs[1]), -4) << ftdi_get_error_string(c.ctx);
  char desc[64];
  EXPECT_EQ(ftdi_usb_get_strings2(c.ctx, devs[1], nullptr, 0, desc, 64, nullptr, 0), -4);
}

// Channel B has interface 1 and its own endpoints; opening it leaves channel A alone, and
// a second handle cannot claim a channel the first one holds.
TEST(LibftdiOverStub, ChannelsAreClaimedApart) {
  knobs({});
  context a, b, a2;
  ASSERT_EQ(ftdi_set_interface(b.ctx, INTERFACE_B), 0);
  ASSERT_EQ(ftdi_set_interface(a2.ctx, INTERFACE_A), 0);
  const std::vector<libusb_device*> devs = a.find();
  ASSERT_EQ(devs.size(), 1u);
  ASSERT_EQ(ftdi_usb_open_dev(a.ctx, devs[0]), 0) << ftdi_get_error_string(a.ctx);
  ASSERT_EQ(ftdi_usb_open_dev(b.ctx, devs[0]), 0) << ftdi_get_error_string(b.ctx);
  EXPECT_EQ(ftdi_usb_open_dev(a2.ctx, devs[0]), -5);
  // Each channel answers on its own endpoints.
  ASSERT_EQ(ftdi_set_bitmode(a.ctx, 0, BITMODE_MPSSE), 0);
  ASSERT_EQ(ftdi_set_bitmode(b.ctx, 0, BITMODE_MPSSE), 0);
  const std::array<uint8_t, 5> cmd_a{0x82, 0x5A, 0xFF, 0x83, 0x87};
  const std::array<uint8_t, 5> cmd_b{0x82, 0xC3, 0xFF, 0x83, 0x87};
  ASSERT_EQ(ftdi_write_data(a.ctx, cmd_a.data(), 5), 5);
  ASSERT_EQ(ftdi_write_data(b.ctx, cmd_b.data(), 5), 5);
  EXPECT_EQ(read_n(b.ctx, 1), std::vector<uint8_t>{0xC3});
  EXPECT_EQ(read_n(a.ctx, 1), std::vector<uint8_t>{0x5A});
}

}  // namespace
