// The bridge's USB side on a real machine: FT2232H chips through libftdi1 (and libusb
// underneath, for the bus position and to tell a vanished device from a failed transfer).

#include <ftdi.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "ftdi_transport.h"

namespace {

constexpr int kVendor = 0x0403;
constexpr int kProductFt2232h = 0x6010;
// libftdi's 5 s defaults would let one silent read outlast every deadline of ours. A
// read with nothing to fetch ends when the chip's latency timer sends the bare status
// bytes, one latency period after the last packet; a USB timeout shorter than that
// period fails the read (libftdi reports a timed-out bulk read as an error, dropping
// what it held). So the timeout is this much past two latency periods, whatever the
// timer is set to (up to 255 ms).
constexpr int kUsbReadTimeoutMs = 50;
constexpr int kUsbWriteTimeoutMs = 1000;
// libftdi's code for "USB device unavailable".
constexpr int kLibftdiUnavailable = -666;

// Bus number and hub ports as hex nibbles, the way the Windows driver builds its
// location IDs (bus 2, port 1: 0x21), kept below 2^28 so the channel nibble fits. That
// is one value per place only while every number fits a nibble and the path is at most
// six ports deep: bus 18 port 1 and bus 1 ports 2.1 would both read 0x121, and one of
// the two boards could never be chosen. Such a place gets 0x80 followed by a 20-bit
// hash of its whole path instead; a nibble-built value has no zero nibble, so the two
// kinds never meet, and both stay the same while the board stays in its port.
uint32_t location_of(libusb_device* dev) {
  const uint8_t bus = libusb_get_bus_number(dev);
  std::array<uint8_t, 7> ports{};
  const int depth =
      std::max(0, libusb_get_port_numbers(dev, ports.data(), static_cast<int>(ports.size())));
  bool fits = bus >= 1 && bus <= 0xF && depth <= 6;
  uint32_t loc = bus;
  uint32_t hash = (2166136261u ^ bus) * 16777619u;  // FNV-1a over the bus and the ports
  for (std::size_t i = 0; i < static_cast<std::size_t>(depth); ++i) {
    fits = fits && ports[i] >= 1 && ports[i] <= 0xF;
    loc = (loc << 4) | (ports[i] & 0x0Fu);
    hash = (hash ^ ports[i]) * 16777619u;
  }
  if (fits) return loc;
  return 0x08000000u | ((hash ^ (hash >> 20)) & 0x000FFFFFu);
}

int probe_access(libusb_device* dev) {
  libusb_device_handle* h = nullptr;
  const int r = libusb_open(dev, &h);
  if (r == 0) {
    libusb_close(h);
    return FTDI_LINK_IO_ERROR;
  }
  if (r == LIBUSB_ERROR_ACCESS) return FTDI_LINK_DENIED;
  if (r == LIBUSB_ERROR_NO_DEVICE) return FTDI_LINK_GONE;
  return FTDI_LINK_IO_ERROR;
}

struct context {
  ftdi_context* ctx = ftdi_new();
  ~context() {
    if (ctx != nullptr) ftdi_free(ctx);
  }
  context() = default;
  context(const context&) = delete;
  context& operator=(const context&) = delete;
};

struct device_list {
  ftdi_device_list* head = nullptr;
  ~device_list() { ftdi_list_free(&head); }
  device_list() = default;
  device_list(const device_list&) = delete;
  device_list& operator=(const device_list&) = delete;
};

// The chip's latency timer is 16 ms until it is set.
constexpr uint8_t kChipLatencyMs = 16;
int read_timeout_ms(uint8_t latency_ms) { return kUsbReadTimeoutMs + 2 * latency_ms; }

class libftdi_link final : public ftdi_link {
 public:
  explicit libftdi_link(ftdi_context* ctx) : ctx_(ctx) {}
  ~libftdi_link() override {
    ftdi_usb_close(ctx_);  // leaves the MPSSE pins as they are
    ftdi_free(ctx_);
  }
  libftdi_link(const libftdi_link&) = delete;
  libftdi_link& operator=(const libftdi_link&) = delete;

  int reset() override { return result(ftdi_usb_reset(ctx_)); }
  int purge() override { return result(ftdi_tcioflush(ctx_)); }
  int set_latency(uint8_t ms) override {
    const int r = result(ftdi_set_latency_timer(ctx_, ms));
    if (r == 0) ctx_->usb_read_timeout = read_timeout_ms(ms);
    return r;
  }
  int set_bitmode(uint8_t mask, uint8_t mode) override {
    return result(ftdi_set_bitmode(ctx_, mask, mode));
  }
  int write(std::span<const uint8_t> bytes) override {
    const int r = ftdi_write_data(ctx_, bytes.data(), static_cast<int>(bytes.size()));
    return r < 0 ? failure(r) : r;
  }
  int read(std::span<uint8_t> buf) override {
    const int r = ftdi_read_data(ctx_, buf.data(), static_cast<int>(buf.size()));
    return r < 0 ? failure(r) : r;
  }
  uint64_t now_us() override {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
  }

 private:
  int result(int r) { return r < 0 ? failure(r) : 0; }
  // libftdi folds most libusb errors into its own small codes; a standard request on
  // the control endpoint tells whether the device is still there.
  int failure(int r) {
    if (r == kLibftdiUnavailable || r == LIBUSB_ERROR_NO_DEVICE) return FTDI_LINK_GONE;
    int config = 0;
    if (ctx_->usb_dev == nullptr ||
        libusb_get_configuration(ctx_->usb_dev, &config) == LIBUSB_ERROR_NO_DEVICE) {
      return FTDI_LINK_GONE;
    }
    return FTDI_LINK_IO_ERROR;
  }

  ftdi_context* ctx_;
};

class libftdi_bus final : public ftdi_bus {
 public:
  int list(std::vector<ftdi_chip>& chips) override {
    context c;
    if (c.ctx == nullptr) return FTDI_LINK_IO_ERROR;
    device_list devs;
    if (ftdi_usb_find_all(c.ctx, &devs.head, kVendor, kProductFt2232h) < 0)
      return FTDI_LINK_IO_ERROR;
    for (ftdi_device_list* d = devs.head; d != nullptr; d = d->next) {
      ftdi_chip chip;
      chip.location = location_of(d->dev);
      std::array<char, 128> product{};
      std::array<char, 128> serial{};
      int r = ftdi_usb_get_strings2(c.ctx, d->dev, nullptr, 0, product.data(),
                                    static_cast<int>(product.size()), serial.data(),
                                    static_cast<int>(serial.size()));
      // A chip without a serial number in its EEPROM fails the serial request alone.
      if (r < 0) {
        r = ftdi_usb_get_strings2(c.ctx, d->dev, nullptr, 0, product.data(),
                                  static_cast<int>(product.size()), nullptr, 0);
      }
      if (r < 0) {
        chip.strings_status = probe_access(d->dev);
      } else {
        product.back() = '\0';
        chip.product = product.data();
      }
      chips.push_back(chip);
    }
    return 0;
  }

  int open(uint32_t location, int channel, std::unique_ptr<ftdi_link>& link) override {
    ftdi_context* ctx = ftdi_new();
    if (ctx == nullptr) return FTDI_LINK_IO_ERROR;
    auto fail = [ctx](int r) {
      ftdi_free(ctx);
      return r;
    };
    if (ftdi_set_interface(ctx, channel == 0 ? INTERFACE_A : INTERFACE_B) < 0) {
      return fail(FTDI_LINK_IO_ERROR);
    }
    device_list devs;
    if (ftdi_usb_find_all(ctx, &devs.head, kVendor, kProductFt2232h) < 0) {
      return fail(FTDI_LINK_IO_ERROR);
    }
    libusb_device* dev = nullptr;
    for (ftdi_device_list* d = devs.head; d != nullptr; d = d->next) {
      if (location_of(d->dev) == location) dev = d->dev;
    }
    if (dev == nullptr) return fail(FTDI_LINK_GONE);
    // Detaches the kernel's serial driver from this interface only.
    const int r = ftdi_usb_open_dev(ctx, dev);
    if (r == -5) return fail(FTDI_LINK_BUSY);  // unable to claim the interface
    if (r < 0) {
      const int why = probe_access(dev);
      return fail(why == FTDI_LINK_IO_ERROR ? FTDI_LINK_IO_ERROR : why);
    }
    ctx->usb_read_timeout = read_timeout_ms(kChipLatencyMs);
    ctx->usb_write_timeout = kUsbWriteTimeoutMs;
    link = std::make_unique<libftdi_link>(ctx);
    return 0;
  }
};

}  // namespace

ftdi_bus& ftdi_system_bus() {
  static libftdi_bus bus;
  return bus;
}
