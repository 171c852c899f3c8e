// A stand-in for libusb-1.0 that presents FT2232H chips at the USB level, so that the
// real libftdi1 (and the program above it) can run where no chip is attached. Built as
// libusb-1.0.so.0 in a folder of its own: put that folder on LD_LIBRARY_PATH (or the
// library on LD_PRELOAD) and every libusb call of the process lands here.
//
// What a chip shows, as an unprogrammed FT2232H does:
// - device descriptor 0403:6010, bcdDevice 0x0700 (libftdi's mark of a 2232H), strings
//   "FTDI", "Dual RS232-HS" and a serial (or none);
// - one configuration with two vendor-class interfaces, each with a bulk IN and a bulk
//   OUT endpoint of 512 bytes (A: 0x81/0x02, B: 0x83/0x04), both bound to the kernel's
//   serial driver until detached;
// - FTDI's vendor requests: reset and the two purges, modem and flow control, baud rate,
//   data format, latency timer, bitmode, modem status, pins, EEPROM reads (blank);
// - bulk IN transfers made of 512-byte packets, each starting with the two modem-status
//   bytes, a short packet ending the transfer; with nothing to send, the chip sends the
//   status bytes alone when its latency timer runs out;
// - behind each channel, the tests' MPSSE emulator, with the simulated sensor on channel
//   A's bus (its knobs are the simulator's KESTO_SIM_* sensor knobs).
// Time is the real monotonic clock from the first libusb call; a reply is handed out only
// once the emulated chip has had the real time to clock it.
//
// The chips, their faults and the log are set by KESTO_USB_* variables (stub_config.h).
// The asynchronous transfer API is not offered: libftdi uses it only for its streaming
// calls, which nothing here makes.

#include <fcntl.h>
#include <libusb.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mpsse_emulator.h"
#include "sensor_target.h"
#include "sim_knobs.h"
#include "stub_config.h"

#define STUB_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr uint16_t kVendor = 0x0403;
constexpr uint16_t kProduct = 0x6010;
constexpr uint16_t kBcdDevice = 0x0700;
constexpr uint16_t kPacketBytes = 512;
constexpr uint8_t kSensorAddress = 0x32;
// The modem-status bytes an idle FT2232H channel sends: CTS and DSR, transmitter empty.
constexpr uint8_t kModemStatus = 0x32;
constexpr uint8_t kLineStatus = 0x60;
// A transfer without a timeout that would block for ever gives up after this, so that a
// test never hangs.
constexpr unsigned kUnboundedMs = 5000;
constexpr int kExitBadKnob = 64;
constexpr std::size_t kMaxListedProblems = 20;

const char* kStrings[] = {nullptr, "FTDI", "Dual RS232-HS"};

}  // namespace

struct libusb_context {
  int unused = 0;
};

struct libusb_device {
  stub_chip_config cfg;
  uint8_t address = 0;
  int refs = 0;
  bool present = true;
  emulated_chip* emu = nullptr;
  i2c_slave* slave = nullptr;  // on channel A's bus
  bool driver_bound[2] = {true, true};
  libusb_device_handle* claimer[2] = {nullptr, nullptr};
  int lock_fd[2] = {-1, -1};
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
  bool claimed[2] = {false, false};
  bool auto_detach = false;
};

namespace {

struct world {
  stub_config cfg;
  emulated_bus bus;
  std::vector<std::unique_ptr<sensor_target>> sensors;
  std::vector<std::unique_ptr<libusb_device>> devices;
  std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
  uint64_t bulk_writes = 0;
  std::FILE* log = nullptr;
};

const char* getenv_lookup(const char* name, void*) { return std::getenv(name); }

[[noreturn]] void bad_knob(const std::string& name, const std::string& reason) {
  std::fprintf(stderr, "kesto usb stub: %s: %s\n", name.c_str(), reason.c_str());
  std::exit(kExitBadKnob);
}

sim_sensor_config sensor_config() {
  sim_knobs knobs;
  if (const auto err = parse_sim_knobs(getenv_lookup, nullptr, &knobs)) {
    bad_knob(err->name, err->reason);
  }
  sim_sensor_config cfg;
  cfg.product_id = knobs.product_id;
  std::copy(std::begin(knobs.coeff), std::end(knobs.coeff), cfg.coeff);
  cfg.busy_reads = knobs.busy_reads;
  cfg.stall = knobs.stall;
  cfg.fault_at = knobs.fault_at;
  if (!knobs.rmox_file.empty()) {
    std::ifstream in(knobs.rmox_file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) bad_knob("KESTO_SIM_RMOX", "cannot read " + knobs.rmox_file);
    if (const auto err = parse_rmox_text(text, &cfg.rmox)) bad_knob("KESTO_SIM_RMOX", *err);
  }
  return cfg;
}

// Made on first use and never destroyed: libftdi may still close a device while the
// program's statics are torn down.
world& the_world() {
  static world* w = [] {
    auto* made = new world;
    if (const auto err = parse_stub_config(getenv_lookup, nullptr, &made->cfg)) {
      bad_knob(err->name, err->reason);
    }
    if (!made->cfg.log_file.empty()) {
      made->log = std::fopen(made->cfg.log_file.c_str(), "ae");
      if (made->log == nullptr) bad_knob("KESTO_USB_LOG", "cannot open " + made->cfg.log_file);
      std::setvbuf(made->log, nullptr, _IOLBF, 0);
    }
    const sim_sensor_config sensor =
        made->cfg.chips.empty() ? sim_sensor_config{} : sensor_config();
    uint8_t next_address[256] = {};
    for (std::size_t i = 0; i < made->cfg.chips.size(); ++i) {
      auto dev = std::make_unique<libusb_device>();
      dev->cfg = made->cfg.chips[i];
      dev->address = ++next_address[dev->cfg.bus];
      dev->emu = &made->bus.add_chip("Dual RS232-HS", static_cast<uint32_t>(i));
      made->sensors.push_back(std::make_unique<sensor_target>(sensor));
      dev->slave = &made->bus.attach(i, kSensorAddress, made->sensors.back().get());
      made->devices.push_back(std::move(dev));
    }
    return made;
  }();
  return *w;
}

__attribute__((format(printf, 1, 2))) void note(const char* fmt, ...) {
  world& w = the_world();
  if (w.log == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(w.log, fmt, ap);
  va_end(ap);
  std::fputc('\n', w.log);
}

const char* path(const libusb_device* d) { return d->cfg.path.c_str(); }
char letter(int iface) { return iface == 0 ? 'A' : 'B'; }

uint64_t real_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now() - the_world().t0)
                                   .count());
}

// The emulated chip's clock never runs behind the real one.
void catch_up() {
  world& w = the_world();
  w.bus.now_ns = std::max(w.bus.now_ns, real_ns());
}

void sleep_ns(uint64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }

std::string lock_path(const libusb_device* d, int iface) {
  return the_world().cfg.lock_dir + "/" + d->cfg.path + "." + std::to_string(iface) + ".lock";
}

// Another process has the interface claimed (its lock is taken).
bool claimed_elsewhere(const libusb_device* d, int iface) {
  if (d->cfg.claimed) return true;
  if (the_world().cfg.lock_dir.empty() || d->lock_fd[iface] >= 0) return false;
  const int fd = ::open(lock_path(d, iface).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);  // drops our lock too, if we got it
  return taken;
}

void drop_claim(libusb_device* d, int iface) {
  d->claimer[iface] = nullptr;
  if (d->lock_fd[iface] >= 0) {
    ::close(d->lock_fd[iface]);
    d->lock_fd[iface] = -1;
  }
}

void unplug(libusb_device* d) {
  d->present = false;
  d->emu->present = false;
  for (int i = 0; i < 2; ++i) drop_claim(d, i);
  note("unplug %s", path(d));
}

// What the emulator saw on a channel so far, for the tests that read the log.
void summarise(libusb_device* d, int iface) {
  const mpsse_channel& ch = d->emu->channel[iface];
  uint64_t transfers = 0;
  if (iface == 0) {
    for (const bus_event& e : d->slave->events) {
      if (e.kind == bus_event::stop) ++transfers;
    }
  }
  auto ns = [](uint64_t v) {
    return v == i2c_timing::kNotSeen ? 0ull : static_cast<unsigned long long>(v);
  };
  note(
      "summary %s %c transfers=%llu contention=%llu violations=%zu anomalies=%zu "
      "unpowered_drives=%llu min_hd_sta_ns=%llu min_su_sta_ns=%llu "
      "min_su_sto_ns=%llu min_buf_ns=%llu",
      path(d), letter(iface), static_cast<unsigned long long>(transfers),
      static_cast<unsigned long long>(ch.contention_events), ch.violations.size(),
      ch.anomalies.size(), static_cast<unsigned long long>(ch.unpowered_drive_events),
      ns(ch.timing.hd_sta), ns(ch.timing.su_sta), ns(ch.timing.su_sto), ns(ch.timing.buf));
  for (std::size_t i = 0; i < std::min(ch.violations.size(), kMaxListedProblems); ++i) {
    note("violation %s %c %s", path(d), letter(iface), ch.violations[i].c_str());
  }
  for (std::size_t i = 0; i < std::min(ch.anomalies.size(), kMaxListedProblems); ++i) {
    note("anomaly %s %c %s", path(d), letter(iface), ch.anomalies[i].c_str());
  }
}

int claim(libusb_device_handle* h, int iface) {
  libusb_device* d = h->dev;
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  if (iface < 0 || iface > 1) return LIBUSB_ERROR_NOT_FOUND;
  if (h->claimed[iface]) return LIBUSB_SUCCESS;
  if (claimed_elsewhere(d, iface) || d->claimer[iface] != nullptr) return LIBUSB_ERROR_BUSY;
  if (d->driver_bound[iface]) {
    if (!h->auto_detach) return LIBUSB_ERROR_BUSY;  // the serial driver has it
    d->driver_bound[iface] = false;
    note("detach %s %d", path(d), iface);
  }
  if (!the_world().cfg.lock_dir.empty()) {
    const int fd = ::open(lock_path(d, iface).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return LIBUSB_ERROR_IO;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return LIBUSB_ERROR_BUSY;
    }
    d->lock_fd[iface] = fd;
  }
  d->claimer[iface] = h;
  h->claimed[iface] = true;
  return LIBUSB_SUCCESS;
}

int release(libusb_device_handle* h, int iface) {
  libusb_device* d = h->dev;
  if (iface < 0 || iface > 1 || !h->claimed[iface]) return LIBUSB_ERROR_NOT_FOUND;
  h->claimed[iface] = false;
  if (d->claimer[iface] == h) drop_claim(d, iface);
  summarise(d, iface);
  return d->present ? LIBUSB_SUCCESS : LIBUSB_ERROR_NO_DEVICE;
}

// The interface an endpoint belongs to, or -1.
int interface_of(unsigned char endpoint) {
  switch (endpoint) {
    case 0x02:
    case 0x81:
      return 0;
    case 0x04:
    case 0x83:
      return 1;
    default:
      return -1;
  }
}

int bulk_out(libusb_device_handle* h, int iface, const unsigned char* data, int length,
             int* transferred, unsigned timeout_ms) {
  world& w = the_world();
  libusb_device* d = h->dev;
  ++w.bulk_writes;
  if (w.cfg.unplug_after && w.bulk_writes > *w.cfg.unplug_after && d->present) unplug(d);
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  if (w.cfg.fail_write && w.bulk_writes == *w.cfg.fail_write) {
    note("write %s %c %d -> i/o error", path(d), letter(iface), length);
    return LIBUSB_ERROR_IO;
  }
  catch_up();
  const std::size_t accepted =
      d->emu->channel[iface].feed(data, static_cast<std::size_t>(std::max(length, 0)));
  note("write %s %c %d", path(d), letter(iface), length);
  *transferred = static_cast<int>(accepted);
  if (accepted < static_cast<std::size_t>(length)) {
    // The command FIFO is full behind a full reply FIFO: the chip takes nothing more
    // until the host reads, and this host is waiting here.
    sleep_ns(uint64_t{timeout_ms == 0 ? kUnboundedMs : timeout_ms} * 1'000'000u);
    note("write %s %c timed out after %zu bytes", path(d), letter(iface), accepted);
    return LIBUSB_ERROR_TIMEOUT;
  }
  return LIBUSB_SUCCESS;
}

int bulk_in(libusb_device_handle* h, int iface, unsigned char* data, int length, int* transferred,
            unsigned timeout_ms) {
  libusb_device* d = h->dev;
  mpsse_channel& ch = d->emu->channel[iface];
  world& w = the_world();
  const uint64_t deadline =
      real_ns() + uint64_t{timeout_ms == 0 ? kUnboundedMs : timeout_ms} * 1'000'000u;
  const auto room = static_cast<std::size_t>(std::max(length, 0));
  std::size_t got = 0;
  std::size_t payload = 0;
  int status = LIBUSB_SUCCESS;
  for (;;) {
    if (!d->present) {
      status = LIBUSB_ERROR_NO_DEVICE;
      break;
    }
    catch_up();
    if (ch.ready_bytes() > 0 && w.bus.now_ns > real_ns()) {
      // The reply exists only once the chip has clocked it out on the bus.
      if (w.bus.now_ns > deadline) {
        sleep_ns(deadline - std::min(deadline, real_ns()));
        status = LIBUSB_ERROR_TIMEOUT;
        break;
      }
      sleep_ns(w.bus.now_ns - real_ns());
      catch_up();
    }
    if (ch.ready_bytes() == 0) {
      // Nothing to send: the status bytes go alone when the latency timer expires.
      const uint64_t wait = uint64_t{std::max<uint8_t>(ch.latency_ms, 1)} * 1'000'000u;
      if (real_ns() + wait > deadline) {
        sleep_ns(deadline - std::min(deadline, real_ns()));
        status = LIBUSB_ERROR_TIMEOUT;
        break;
      }
      sleep_ns(wait);
      catch_up();
    }
    const std::size_t left = room - got;
    if (left < 2) break;
    const std::size_t packet_room = std::min<std::size_t>(left, kPacketBytes) - 2;
    if (left < kPacketBytes && ch.ready_bytes() > packet_room) {
      status = LIBUSB_ERROR_OVERFLOW;  // the chip sends a whole packet the buffer cannot take
      break;
    }
    data[got] = kModemStatus;
    data[got + 1] = kLineStatus;
    const std::size_t n =
        ch.take(data + got + 2, std::min<std::size_t>(packet_room, kPacketBytes - 2));
    got += 2 + n;
    payload += n;
    if (2 + n < kPacketBytes || got == room) break;  // a short packet ends the transfer
  }
  *transferred = static_cast<int>(got);
  note("read %s %c %zu%s", path(d), letter(iface), payload,
       status == LIBUSB_ERROR_TIMEOUT     ? " timed out"
       : status == LIBUSB_ERROR_NO_DEVICE ? " gone"
                                          : "");
  return status;
}

int vendor_request(libusb_device_handle* h, uint8_t type, uint8_t request, uint16_t value,
                   uint16_t index, unsigned char* data, uint16_t length) {
  libusb_device* d = h->dev;
  const int channel = index & 0xFF;
  if (channel < 1 || channel > 2) return LIBUSB_ERROR_PIPE;
  const int iface = channel - 1;
  mpsse_channel& ch = d->emu->channel[iface];
  const bool in = (type & LIBUSB_ENDPOINT_IN) != 0;
  const char* p = path(d);
  const char c = letter(iface);
  catch_up();
  auto answer = [&](std::initializer_list<uint8_t> bytes) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), length);
    std::copy_n(bytes.begin(), n, data);
    return static_cast<int>(n);
  };
  switch (request) {
    case 0x00:  // reset
      if (in) return LIBUSB_ERROR_PIPE;
      if (value == 0) {
        ch.reset();
        note("control %s %c reset", p, c);
      } else if (value == 1 || value == 2) {
        // The emulator empties both FIFOs at once; libftdi's flush sends both requests.
        ch.purge();
        note("control %s %c purge-%s", p, c, value == 1 ? "out" : "in");
      } else {
        return LIBUSB_ERROR_PIPE;
      }
      return 0;
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x07: {
      if (in) return LIBUSB_ERROR_PIPE;
      static const char* const names[] = {"",           "modem-control", "flow-control",
                                          "baudrate",   "data-format",   "",
                                          "event-char", "error-char"};
      note("control %s %c %s 0x%04x 0x%04x", p, c, names[request], value, index);
      return 0;
    }
    case 0x05:  // poll modem status
      if (!in) return LIBUSB_ERROR_PIPE;
      return answer({kModemStatus, kLineStatus});
    case 0x09:  // latency timer
      if (in) return LIBUSB_ERROR_PIPE;
      ch.latency_ms = static_cast<uint8_t>(value & 0xFF);
      note("control %s %c latency %u", p, c, value & 0xFFu);
      return 0;
    case 0x0A:
      if (!in) return LIBUSB_ERROR_PIPE;
      return answer({ch.latency_ms});
    case 0x0B:  // bitmode: mode in the high byte, pin mask in the low byte
      if (in) return LIBUSB_ERROR_PIPE;
      ch.bitmode = static_cast<uint8_t>(value >> 8);
      note("control %s %c bitmode 0x%02x 0x%02x", p, c, value >> 8, value & 0xFFu);
      return 0;
    case 0x0C:  // read pins
      if (!in) return LIBUSB_ERROR_PIPE;
      return answer({static_cast<uint8_t>((ch.low_value & ch.low_dir) | (ch.scl() ? 0x01 : 0) |
                                          (ch.sda() ? 0x06 : 0))});
    case 0x90:  // EEPROM word: none fitted, so blank
      if (!in) return LIBUSB_ERROR_PIPE;
      return answer({0xFF, 0xFF});
    default:
      note("control %s %c request 0x%02x refused", p, c, request);
      return LIBUSB_ERROR_PIPE;
  }
}

}  // namespace

// ---- the library's calls -------------------------------------------------------------

STUB_API int libusb_init(libusb_context** ctx) {
  the_world();
  if (ctx != nullptr) *ctx = new libusb_context;
  return LIBUSB_SUCCESS;
}

STUB_API void libusb_exit(libusb_context* ctx) { delete ctx; }

STUB_API ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list) {
  world& w = the_world();
  auto* out =
      static_cast<libusb_device**>(std::calloc(w.devices.size() + 1, sizeof(libusb_device*)));
  if (out == nullptr) return LIBUSB_ERROR_NO_MEM;
  std::size_t n = 0;
  for (const auto& d : w.devices) {
    if (!d->present) continue;
    ++d->refs;
    out[n++] = d.get();
  }
  *list = out;
  return static_cast<ssize_t>(n);
}

STUB_API void libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  if (unref_devices != 0) {
    for (libusb_device** d = list; *d != nullptr; ++d) --(*d)->refs;
  }
  std::free(list);
}

STUB_API libusb_device* libusb_ref_device(libusb_device* dev) {
  ++dev->refs;
  return dev;
}

STUB_API void libusb_unref_device(libusb_device* dev) {
  if (dev != nullptr) --dev->refs;
}

STUB_API int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = kVendor;
  desc->idProduct = kProduct;
  desc->bcdDevice = kBcdDevice;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  desc->iSerialNumber = dev->cfg.serial ? 3 : 0;
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

STUB_API int libusb_get_config_descriptor(libusb_device*, uint8_t config_index,
                                          libusb_config_descriptor** config) {
  if (config_index != 0) return LIBUSB_ERROR_NOT_FOUND;
  // One allocation per part, released by libusb_free_config_descriptor.
  auto* cfg = new libusb_config_descriptor{};
  cfg->bLength = LIBUSB_DT_CONFIG_SIZE;
  cfg->bDescriptorType = LIBUSB_DT_CONFIG;
  cfg->bNumInterfaces = 2;
  cfg->bConfigurationValue = 1;
  cfg->bmAttributes = 0x80;
  cfg->MaxPower = 50;  // 100 mA
  auto* ifaces = new libusb_interface[2]{};
  for (int i = 0; i < 2; ++i) {
    auto* alt = new libusb_interface_descriptor{};
    alt->bLength = LIBUSB_DT_INTERFACE_SIZE;
    alt->bDescriptorType = LIBUSB_DT_INTERFACE;
    alt->bInterfaceNumber = static_cast<uint8_t>(i);
    alt->bNumEndpoints = 2;
    alt->bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    alt->bInterfaceSubClass = 0xFF;
    alt->bInterfaceProtocol = 0xFF;
    alt->iInterface = 2;
    auto* eps = new libusb_endpoint_descriptor[2]{};
    const uint8_t addresses[2] = {static_cast<uint8_t>(0x81 + 2 * i),
                                  static_cast<uint8_t>(0x02 + 2 * i)};
    for (int e = 0; e < 2; ++e) {
      eps[e].bLength = LIBUSB_DT_ENDPOINT_SIZE;
      eps[e].bDescriptorType = LIBUSB_DT_ENDPOINT;
      eps[e].bEndpointAddress = addresses[e];
      eps[e].bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
      eps[e].wMaxPacketSize = kPacketBytes;
    }
    alt->endpoint = eps;
    ifaces[i].altsetting = alt;
    ifaces[i].num_altsetting = 1;
  }
  cfg->interface = ifaces;
  *config = cfg;
  return LIBUSB_SUCCESS;
}

STUB_API void libusb_free_config_descriptor(libusb_config_descriptor* config) {
  if (config == nullptr) return;
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    delete[] config->interface[i].altsetting->endpoint;
    delete config->interface[i].altsetting;
  }
  delete[] config->interface;
  delete config;
}

STUB_API uint8_t libusb_get_bus_number(libusb_device* dev) { return dev->cfg.bus; }

STUB_API uint8_t libusb_get_device_address(libusb_device* dev) { return dev->address; }

STUB_API int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers,
                                     int port_numbers_len) {
  const auto& ports = dev->cfg.ports;
  if (port_numbers_len < static_cast<int>(ports.size())) return LIBUSB_ERROR_OVERFLOW;
  std::copy(ports.begin(), ports.end(), port_numbers);
  return static_cast<int>(ports.size());
}

STUB_API int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  if (!dev->present) {
    note("open %s -> no device", path(dev));
    return LIBUSB_ERROR_NO_DEVICE;
  }
  if (dev->cfg.denied) {
    note("open %s -> access denied", path(dev));
    return LIBUSB_ERROR_ACCESS;
  }
  ++dev->refs;
  *handle = new libusb_device_handle{dev, {false, false}, false};
  note("open %s", path(dev));
  return LIBUSB_SUCCESS;
}

STUB_API void libusb_close(libusb_device_handle* handle) {
  if (handle == nullptr) return;
  // Closing gives up what the handle still claims, as the kernel does.
  for (int i = 0; i < 2; ++i) {
    if (handle->claimed[i]) release(handle, i);
  }
  --handle->dev->refs;
  note("close %s", path(handle->dev));
  delete handle;
}

STUB_API int libusb_get_configuration(libusb_device_handle* handle, int* config) {
  if (!handle->dev->present) return LIBUSB_ERROR_NO_DEVICE;
  *config = 1;
  return LIBUSB_SUCCESS;
}

STUB_API int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
  if (!handle->dev->present) return LIBUSB_ERROR_NO_DEVICE;
  note("set-configuration %s %d", path(handle->dev), configuration);
  return configuration == 1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

STUB_API int libusb_detach_kernel_driver(libusb_device_handle* handle, int interface_number) {
  libusb_device* d = handle->dev;
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  if (interface_number < 0 || interface_number > 1) return LIBUSB_ERROR_NOT_FOUND;
  // The interface of another process is bound to usbfs, which is never detached.
  if (claimed_elsewhere(d, interface_number)) d->driver_bound[interface_number] = false;
  if (!d->driver_bound[interface_number]) {
    errno = ENODATA;
    return LIBUSB_ERROR_NOT_FOUND;
  }
  d->driver_bound[interface_number] = false;
  note("detach %s %d", path(d), interface_number);
  return LIBUSB_SUCCESS;
}

STUB_API int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
  handle->auto_detach = enable != 0;
  return LIBUSB_SUCCESS;
}

STUB_API int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
  const int r = claim(handle, interface_number);
  note("claim %s %d%s", path(handle->dev), interface_number,
       r == LIBUSB_SUCCESS      ? ""
       : r == LIBUSB_ERROR_BUSY ? " -> busy"
                                : " -> failed");
  return r;
}

STUB_API int libusb_release_interface(libusb_device_handle* handle, int interface_number) {
  const int r = release(handle, interface_number);
  note("release %s %d", path(handle->dev), interface_number);
  return r;
}

STUB_API int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type,
                                     uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                     unsigned char* data, uint16_t wLength, unsigned int) {
  if (!handle->dev->present) return LIBUSB_ERROR_NO_DEVICE;
  if ((request_type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR ||
      (request_type & 0x1F) != LIBUSB_RECIPIENT_DEVICE) {
    note("control %s request type 0x%02x refused", path(handle->dev), request_type);
    return LIBUSB_ERROR_PIPE;
  }
  return vendor_request(handle, request_type, bRequest, wValue, wIndex, data, wLength);
}

STUB_API int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                  unsigned char* data, int length, int* actual_length,
                                  unsigned int timeout) {
  int dummy = 0;
  int* transferred = actual_length != nullptr ? actual_length : &dummy;
  *transferred = 0;
  libusb_device* d = handle->dev;
  const int iface = interface_of(endpoint);
  if (iface < 0) return LIBUSB_ERROR_NOT_FOUND;
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  if (!handle->claimed[iface]) {
    // usbfs claims an unclaimed interface on first use, with a warning in the kernel log.
    note("anomaly %s %c bulk transfer before the interface was claimed", path(d), letter(iface));
    const int r = claim(handle, iface);
    if (r != LIBUSB_SUCCESS) return r;
  }
  if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
    return bulk_in(handle, iface, data, length, transferred, timeout);
  }
  return bulk_out(handle, iface, data, length, transferred, timeout);
}

STUB_API int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                                unsigned char* data, int length) {
  libusb_device* d = handle->dev;
  if (desc_index == 0) return LIBUSB_ERROR_INVALID_PARAM;  // the language table, not a string
  if (!d->present) return LIBUSB_ERROR_NO_DEVICE;
  std::string s;
  if (desc_index < 3) {
    s = kStrings[desc_index];
  } else if (desc_index == 3 && d->cfg.serial) {
    s = *d->cfg.serial;
  } else {
    return LIBUSB_ERROR_PIPE;  // the device stalls a request for a string it lacks
  }
  if (length <= 0) return LIBUSB_ERROR_INVALID_PARAM;
  const std::size_t n = std::min(s.size(), static_cast<std::size_t>(length - 1));
  std::memcpy(data, s.data(), n);
  data[n] = '\0';
  return static_cast<int>(n);
}

STUB_API libusb_transfer* libusb_alloc_transfer(int iso_packets) {
  const std::size_t size =
      sizeof(libusb_transfer) +
      sizeof(libusb_iso_packet_descriptor) * static_cast<std::size_t>(std::max(iso_packets, 0));
  return static_cast<libusb_transfer*>(std::calloc(1, size));
}

STUB_API void libusb_free_transfer(libusb_transfer* transfer) {
  if (transfer == nullptr) return;
  if ((transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) != 0) std::free(transfer->buffer);
  std::free(transfer);
}

STUB_API int libusb_submit_transfer(libusb_transfer*) { return LIBUSB_ERROR_NOT_SUPPORTED; }

STUB_API int libusb_cancel_transfer(libusb_transfer*) { return LIBUSB_ERROR_NOT_FOUND; }

STUB_API int libusb_handle_events_timeout(libusb_context*, timeval*) { return LIBUSB_SUCCESS; }

STUB_API int libusb_handle_events_timeout_completed(libusb_context*, timeval*, int* completed) {
  if (completed != nullptr) *completed = 1;
  return LIBUSB_SUCCESS;
}
