// The bridge library over an FT2232H's MPSSE engine: channel enumeration and opening,
// I2C set-up, GPIO banks and register transfers, each transfer one USB write and one
// bounded read (more only for a transfer too long for the chip's FIFOs). Every write
// ends with a probe whose answer must close its reply. The USB side is whatever
// ftdi_system_bus() the program links.

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "ftci2c.h"
#include "ftci2c_args.h"
#include "ftdi_transport.h"
#include "mpsse.h"

namespace {

// A reply normally arrives within a millisecond or two of the write; a loaded host can
// hold it back much longer. Past this, plus the batch's own time on the bus and two
// latency-timer periods (so that no latency setting can cut a reply short), the bridge
// counts as not answering.
constexpr uint64_t kReplyDeadlineUs = 250'000;
constexpr uint64_t kSyncDeadlineUs = 500'000;
// FTDI's examples give the chip 50 ms after switching to MPSSE before the first command.
constexpr uint64_t kSettleUs = 50'000;
// How long one sync probe waits for its answer before the next one goes out.
constexpr uint64_t kProbeWaitUs = 20'000;
// An unknown opcode other than the probe: its answer comes after every earlier probe's.
constexpr uint8_t kSyncFence = 0xAB;
constexpr uint8_t kOpenLatencyMs = 2;
constexpr uint32_t kDeviceTypeFt2232h = 1;

struct channel_state {
  std::unique_ptr<ftdi_link> link;
  uint32_t location = 0;
  mpsse::pins gpio_low;   // ADBUS4..7 only; unknown pins start as inputs
  mpsse::pins gpio_high;  // ACBUS0..7
  bool bus_held = false;  // a write without STOP left SCL low
  // A batch failed: how far the chip got through it is unknown, so a slave may still be
  // in the middle of a byte, holding SDA low. The next transfer frees the bus first.
  bool bus_unknown = false;
  bool divide_by_5 = false;
  uint16_t divisor = 0xFFFF;  // until set: the slowest clock, for the reply deadline
  bool gone = false;
  bool needs_sync = false;
  uint32_t mode = 1;
  uint8_t latency_ms = 16;  // the chip's own until we set it
};

std::vector<ftdi_chip> g_listed;
bool g_have_list = false;
std::map<FTC_HANDLE, channel_state> g_open;
FTC_HANDLE g_next_handle = 1;

std::string channel_name(const ftdi_chip& chip, int ch) {
  return chip.product + (ch == 0 ? " A" : " B");
}
uint32_t channel_location(const ftdi_chip& chip, int ch) {
  return (chip.location << 4) | static_cast<uint32_t>(ch + 1);
}
const char* channel_letter(int ch) { return ch == 0 ? "A" : "B"; }

FTC_STATUS list_chips(std::vector<ftdi_chip>& chips) {
  chips.clear();
  const int r = ftdi_system_bus().list(chips);
  if (r < 0) {
    chips.clear();
    return FTC_IO_ERROR;
  }
  return FTC_OK;
}

channel_state* find(FTC_HANDLE handle) {
  const auto it = g_open.find(handle);
  return it == g_open.end() ? nullptr : &it->second;
}

FTC_STATUS sync(channel_state& ch);

// A failed USB operation: a vanished device stays gone for this handle; anything else
// may have left half a reply behind, so the engine is brought back in step now (and
// again before the next call if that fails too).
FTC_STATUS link_failed(channel_state& ch, int result) {
  if (result == FTDI_LINK_GONE) {
    ch.gone = true;
    return FTC_DEVICE_GONE;
  }
  ch.bus_unknown = true;
  ch.needs_sync = true;
  if (sync(ch) == FTC_OK) ch.needs_sync = false;
  return ch.gone ? FTC_DEVICE_GONE : FTC_IO_ERROR;
}

// A reply that came late, short or out of step: whatever is left of it must not be
// taken for the next one.
FTC_STATUS lost_sync(channel_state& ch, FTC_STATUS status) {
  ch.bus_unknown = true;
  ch.needs_sync = true;
  if (sync(ch) == FTC_OK) ch.needs_sync = false;
  return ch.gone ? FTC_DEVICE_GONE : status;
}

int write_all(channel_state& ch, std::span<const uint8_t> bytes) {
  const int r = ch.link->write(bytes);
  if (r < 0) return r;
  return r == static_cast<int>(bytes.size()) ? 0 : FTDI_LINK_IO_ERROR;
}

// Reads until the chip's answer FA `opcode` has come (1), `until` has passed (0) or the
// link failed (its negative result). What comes before the answer is dropped.
int await_answer(channel_state& ch, uint8_t opcode, uint64_t until) {
  uint8_t previous = 0;
  std::array<uint8_t, 64> buf{};
  for (;;) {
    const int r = ch.link->read(buf);
    if (r < 0) return r;
    for (int i = 0; i < r; ++i) {
      const uint8_t b = buf[static_cast<std::size_t>(i)];
      if (previous == mpsse::BAD_COMMAND_REPLY && b == opcode) return 1;
      previous = b;
    }
    if (ch.link->now_us() >= until) return 0;
  }
}

// Proves the engine is executing our commands in step and nothing stale is left to be
// mistaken for a reply: queues emptied, then a probe with an opcode the chip does not
// know, sent again until its answer comes (a chip fresh in MPSSE may miss the first).
// When more than one probe went out, one more with another unknown opcode fences them
// off: its answer comes after every earlier one.
FTC_STATUS sync(channel_state& ch) {
  const auto failed = [&ch](int r) {
    if (r == FTDI_LINK_GONE) ch.gone = true;
    return ch.gone ? FTC_DEVICE_GONE : FTC_MPSSE_SYNC_FAILED;
  };
  int r = ch.link->purge();
  if (r < 0) return failed(r);
  const uint64_t deadline = ch.link->now_us() + kSyncDeadlineUs;
  const uint64_t probe_wait = std::max<uint64_t>(kProbeWaitUs, 2000u * ch.latency_ms);
  int probes = 0;
  for (;;) {
    const std::array<uint8_t, 2> probe{mpsse::SYNC_PROBE, mpsse::SEND_IMMEDIATE};
    r = write_all(ch, probe);
    if (r < 0) return failed(r);
    ++probes;
    r = await_answer(ch, mpsse::SYNC_PROBE, std::min(deadline, ch.link->now_us() + probe_wait));
    if (r < 0) return failed(r);
    if (r > 0) break;
    if (ch.link->now_us() >= deadline) return FTC_MPSSE_SYNC_FAILED;
  }
  if (probes > 1) {
    const std::array<uint8_t, 2> fence{kSyncFence, mpsse::SEND_IMMEDIATE};
    r = write_all(ch, fence);
    if (r < 0) return failed(r);
    r = await_answer(ch, kSyncFence, deadline);
    if (r < 0) return failed(r);
    if (r == 0) return FTC_MPSSE_SYNC_FAILED;
  }
  return FTC_OK;
}

// After the switch to MPSSE: reads (and drops) whatever arrives for the settling time.
FTC_STATUS settle(channel_state& ch) {
  const uint64_t until = ch.link->now_us() + kSettleUs;
  std::array<uint8_t, 64> buf{};
  while (ch.link->now_us() < until) {
    const int r = ch.link->read(buf);
    if (r < 0) return r == FTDI_LINK_GONE ? FTC_DEVICE_GONE : FTC_IO_ERROR;
  }
  return FTC_OK;
}

// Every call on an open handle starts here.
FTC_STATUS ready(channel_state* ch) {
  if (ch == nullptr) return FTC_INVALID_HANDLE;
  if (ch->gone) return FTC_DEVICE_GONE;
  if (ch->needs_sync) {
    const FTC_STATUS s = sync(*ch);
    if (s != FTC_OK) return s;
    ch->needs_sync = false;
  }
  return FTC_OK;
}

// Twice the time the batch takes on the slowest chip: 9 clocks per reply item at 1.5
// SCK periods each (three-phase clocking), and 1 us per pin command (three bytes each),
// so that long transfers at slow clocks are not cut.
uint64_t bus_time_us(const channel_state& ch, const mpsse::batch& b) {
  const uint64_t hz = std::max<uint32_t>(mpsse::sck_hz(ch.divisor, ch.divide_by_5), 1);
  return static_cast<uint64_t>(b.reply.size()) * 9u * 3u * 1'000'000u / hz +
         static_cast<uint64_t>(b.commands.size()) * 2u / 3u;
}

// One batch: one USB write, then reads until the whole reply is in or the deadline
// passes. The reply must end in the frame's answer; a late, short or shifted one leaves
// the engine out of step, so it is resynchronised.
FTC_STATUS run_batch(channel_state& ch, const mpsse::batch& b, mpsse::decoded& out) {
  const int w = write_all(ch, b.commands);
  if (w < 0) return link_failed(ch, w);
  std::vector<uint8_t> reply(b.reply_bytes());
  std::size_t got = 0;
  const uint64_t deadline =
      ch.link->now_us() + kReplyDeadlineUs + 2000u * ch.latency_ms + bus_time_us(ch, b);
  while (got < reply.size()) {
    const int r = ch.link->read(std::span<uint8_t>(reply).subspan(got));
    if (r < 0) return link_failed(ch, r);
    got += static_cast<std::size_t>(r);
    if (got < reply.size() && ch.link->now_us() >= deadline)
      return lost_sync(ch, FTC_REPLY_TIMEOUT);
  }
  if (!mpsse::framed(reply)) return lost_sync(ch, FTC_LOST_SYNC);
  out = mpsse::decode(b.reply, reply);
  return FTC_OK;
}

// Commands that answer nothing themselves, sent framed: when this returns FTC_OK the
// chip has executed all of them.
FTC_STATUS send(channel_state& ch, std::span<const uint8_t> bytes) {
  mpsse::batch b;
  b.commands.assign(bytes.begin(), bytes.end());
  mpsse::frame(b.commands);
  mpsse::decoded ignored;
  return run_batch(ch, b, ignored);
}

// The whole low bank: the I2C lines as the last transfer left them, ADBUS4..7 from gpio.
mpsse::pins low_bank(mpsse::pins gpio, bool bus_held) {
  return bus_held ? mpsse::held_low_bank(gpio) : mpsse::idle_low_bank(gpio);
}

FTC_STATUS check_acks(const mpsse::decoded& d, bool control_ack, bool data_ack) {
  if (control_ack && d.control_nack >= 0) return FTC_CONTROL_NOT_ACKNOWLEDGED;
  if (data_ack && d.data_nack >= 0) return FTC_DATA_NOT_ACKNOWLEDGED;
  return FTC_OK;
}

// A transfer's batches in order, their data bytes gathered into `data`. A refused byte
// (where its ACK counts) or a failure ends the transfer after the batch that shows it;
// when later batches would have carried the STOP, it is sent at once, so the bus is
// never left held by a transfer cut short.
FTC_STATUS run_transfer(channel_state& ch, const std::vector<mpsse::batch>& batches, bool stop,
                        bool control_ack, bool data_ack, std::vector<uint8_t>* data) {
  for (std::size_t i = 0; i < batches.size(); ++i) {
    mpsse::decoded d;
    FTC_STATUS s = run_batch(ch, batches[i], d);
    if (s == FTC_OK) {
      if (data != nullptr) data->insert(data->end(), d.data.begin(), d.data.end());
      s = check_acks(d, control_ack, data_ack);
    }
    if (s != FTC_OK) {
      if (i + 1 < batches.size() && !ch.gone && !ch.needs_sync) {
        mpsse::decoded ignored;
        if (run_batch(ch, mpsse::encode_stop(ch.gpio_low), ignored) == FTC_OK) ch.bus_held = false;
      } else if (i + 1 == batches.size()) {
        ch.bus_held = !stop;
      }
      return s;
    }
  }
  ch.bus_held = !stop;
  return FTC_OK;
}

// I2C's bus clear, for a bus that a failed batch may have left mid-byte: with SDA
// released, SCL is pulsed until SDA reads high (a slave that was sending lets go within
// its byte and the master's NACK), at most BUS_CLEAR_CLOCKS times, then a STOP puts every
// slave back to waiting for a START. A bus that never frees stays marked, and the
// transfer that follows fails on its own.
FTC_STATUS free_bus(channel_state& ch) {
  bool sda_high = false;
  for (int clocks = 0; clocks <= mpsse::BUS_CLEAR_CLOCKS && !sda_high; ++clocks) {
    mpsse::decoded d;
    const FTC_STATUS s = run_batch(ch, mpsse::encode_bus_check(ch.gpio_low, clocks > 0), d);
    if (s != FTC_OK) return s;
    sda_high = !d.data.empty() && (d.data.front() & mpsse::SDA_IN) != 0;
  }
  mpsse::decoded ignored;
  const FTC_STATUS s = run_batch(ch, mpsse::encode_stop(ch.gpio_low), ignored);
  if (s != FTC_OK) return s;
  ch.bus_held = false;
  ch.bus_unknown = !sda_high;
  return FTC_OK;
}

// Every transfer starts here, once its arguments are known to be good.
FTC_STATUS bus_ready(channel_state& ch) { return ch.bus_unknown ? free_bus(ch) : FTC_OK; }

FTC_STATUS write_segment(channel_state& ch, std::span<const uint8_t> control,
                         std::span<const uint8_t> data, bool stop, bool control_ack,
                         bool data_ack) {
  return run_transfer(ch, mpsse::encode_write(ch.gpio_low, control, data, stop, ch.bus_held), stop,
                      control_ack, data_ack, nullptr);
}

}  // namespace

FTC_STATUS I2C_GetNumHiSpeedDevices(uint32_t* count) {
  if (const FTC_STATUS bad = ftci2c_check_I2C_GetNumHiSpeedDevices(count); bad != FTC_OK) {
    return bad;
  }
  const FTC_STATUS s = list_chips(g_listed);
  g_have_list = s == FTC_OK;
  if (s != FTC_OK) return s;
  *count = static_cast<uint32_t>(g_listed.size() * 2);
  return FTC_OK;
}

FTC_STATUS I2C_GetHiSpeedDeviceNameLocIDChannel(uint32_t index, char* name, uint32_t name_size,
                                                uint32_t* location_id, char* channel,
                                                uint32_t channel_size, uint32_t* device_type) {
  if (const FTC_STATUS bad = ftci2c_check_I2C_GetHiSpeedDeviceNameLocIDChannel(
          index, name, name_size, location_id, channel, channel_size, device_type);
      bad != FTC_OK) {
    return bad;
  }
  if (!g_have_list) {
    const FTC_STATUS s = list_chips(g_listed);
    if (s != FTC_OK) return s;
    g_have_list = true;
  }
  if (index >= g_listed.size() * 2) return FTC_INVALID_DEVICE_INDEX;
  const ftdi_chip& chip = g_listed[index / 2];
  const int ch = static_cast<int>(index % 2);
  if (chip.strings_status < 0) {
    return chip.strings_status == FTDI_LINK_DENIED ? FTC_ACCESS_DENIED : FTC_IO_ERROR;
  }
  const std::string n = channel_name(chip, ch);
  if (n.size() + 1 > name_size) return FTC_NAME_BUFFER_TOO_SMALL;
  if (channel_size < 2) return FTC_CHANNEL_BUFFER_TOO_SMALL;
  std::memcpy(name, n.c_str(), n.size() + 1);
  std::memcpy(channel, channel_letter(ch), 2);
  *location_id = channel_location(chip, ch);
  *device_type = kDeviceTypeFt2232h;
  return FTC_OK;
}

FTC_STATUS I2C_OpenHiSpeedDevice(const char* name, uint32_t location_id, const char* channel,
                                 FTC_HANDLE* handle) {
  if (const FTC_STATUS bad = ftci2c_check_I2C_OpenHiSpeedDevice(name, location_id, channel, handle);
      bad != FTC_OK) {
    return bad;
  }
  std::vector<ftdi_chip> chips;
  FTC_STATUS s = list_chips(chips);
  if (s != FTC_OK) return s;

  bool name_seen = false;
  const ftdi_chip* found = nullptr;
  int found_ch = 0;
  for (const ftdi_chip& chip : chips) {
    if (chip.strings_status < 0) continue;
    for (int ch = 0; ch < 2; ++ch) {
      if (channel_name(chip, ch) != name) continue;
      name_seen = true;
      if (channel_location(chip, ch) == location_id &&
          std::strcmp(channel, channel_letter(ch)) == 0) {
        found = &chip;
        found_ch = ch;
      }
    }
  }
  if (found == nullptr) return name_seen ? FTC_INVALID_LOCATION_ID : FTC_DEVICE_NOT_FOUND;
  for (const auto& [h, open] : g_open) {
    if (open.location == location_id) return FTC_DEVICE_IN_USE;
  }

  channel_state ch;
  ch.location = location_id;
  const int r = ftdi_system_bus().open(found->location, found_ch, ch.link);
  if (r < 0 || !ch.link) {
    switch (r) {
      case FTDI_LINK_BUSY:
        return FTC_DEVICE_IN_USE;
      case FTDI_LINK_GONE:
        return FTC_DEVICE_NOT_FOUND;
      case FTDI_LINK_DENIED:
        return FTC_ACCESS_DENIED;
      default:
        return FTC_DEVICE_NOT_OPENED;
    }
  }
  // A fresh start whatever the last program left: chip reset, queues emptied, a short
  // latency so small replies are not held back, then MPSSE from the reset bitmode.
  int step = ch.link->reset();
  if (step == 0) step = ch.link->purge();
  if (step == 0) step = ch.link->set_latency(kOpenLatencyMs);
  if (step == 0) step = ch.link->set_bitmode(0, FTDI_BITMODE_RESET);
  if (step == 0) step = ch.link->set_bitmode(0, FTDI_BITMODE_MPSSE);
  if (step < 0) return step == FTDI_LINK_GONE ? FTC_DEVICE_GONE : FTC_IO_ERROR;
  ch.latency_ms = kOpenLatencyMs;
  s = settle(ch);
  if (s == FTC_OK) s = sync(ch);
  if (s != FTC_OK) return s;

  const FTC_HANDLE h = g_next_handle++;
  if (g_next_handle == 0) g_next_handle = 1;
  g_open.emplace(h, std::move(ch));
  *handle = h;
  return FTC_OK;
}

FTC_STATUS I2C_InitDevice(FTC_HANDLE handle, uint32_t clock_divisor) {
  channel_state* ch = find(handle);
  FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  s = ftci2c_check_I2C_InitDevice(handle, clock_divisor);
  if (s != FTC_OK) return s;
  std::vector<uint8_t> cmd;
  mpsse::i2c_setup(cmd, static_cast<uint16_t>(clock_divisor));
  ch->bus_held = false;
  mpsse::set_low(cmd, low_bank(ch->gpio_low, false));
  s = send(*ch, cmd);
  if (s == FTC_OK) {
    ch->divide_by_5 = false;
    ch->divisor = static_cast<uint16_t>(clock_divisor);
  }
  return s;
}

FTC_STATUS I2C_SetDeviceLatencyTimer(FTC_HANDLE handle, uint8_t timer_ms) {
  channel_state* ch = find(handle);
  const FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  if (const FTC_STATUS bad = ftci2c_check_I2C_SetDeviceLatencyTimer(handle, timer_ms);
      bad != FTC_OK) {
    return bad;
  }
  const int r = ch->link->set_latency(timer_ms);
  if (r < 0) return link_failed(*ch, r);
  ch->latency_ms = timer_ms;
  return FTC_OK;
}

FTC_STATUS I2C_TurnOffDivideByFiveClockingHiSpeedDevice(FTC_HANDLE handle) {
  channel_state* ch = find(handle);
  FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  s = ftci2c_check_I2C_TurnOffDivideByFiveClockingHiSpeedDevice(handle);
  if (s != FTC_OK) return s;
  const std::array<uint8_t, 1> cmd{mpsse::DIV5_OFF};
  s = send(*ch, cmd);
  if (s == FTC_OK) ch->divide_by_5 = false;
  return s;
}

FTC_STATUS I2C_SetClock(FTC_HANDLE handle, uint32_t clock_divisor, uint32_t* clock_hz) {
  channel_state* ch = find(handle);
  FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  s = ftci2c_check_I2C_SetClock(handle, clock_divisor, clock_hz);
  if (s != FTC_OK) return s;
  const auto divisor = static_cast<uint16_t>(clock_divisor);
  std::vector<uint8_t> cmd;
  mpsse::set_divisor(cmd, divisor);
  s = send(*ch, cmd);
  if (s == FTC_OK) {
    ch->divisor = divisor;
    *clock_hz = mpsse::sck_hz(divisor, ch->divide_by_5);
  }
  return s;
}

FTC_STATUS I2C_SetLoopback(FTC_HANDLE handle, uint32_t enable) {
  channel_state* ch = find(handle);
  const FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  if (const FTC_STATUS bad = ftci2c_check_I2C_SetLoopback(handle, enable); bad != FTC_OK) {
    return bad;
  }
  const std::array<uint8_t, 1> cmd{enable != 0 ? mpsse::LOOPBACK_ON : mpsse::LOOPBACK_OFF};
  return send(*ch, cmd);
}

// The mode is validated and kept; bus timing follows the clock divisor alone.
FTC_STATUS I2C_SetMode(FTC_HANDLE handle, uint32_t mode) {
  channel_state* ch = find(handle);
  const FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  if (const FTC_STATUS bad = ftci2c_check_I2C_SetMode(handle, mode); bad != FTC_OK) return bad;
  ch->mode = mode;
  return FTC_OK;
}

FTC_STATUS I2C_SetHiSpeedDeviceGPIOs(FTC_HANDLE handle, uint32_t control_low,
                                     const ftc_low_pins* low, uint32_t control_high,
                                     const ftc_high_pins* high) {
  channel_state* ch = find(handle);
  const FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  if ((control_low != 0 && low == nullptr) || (control_high != 0 && high == nullptr)) {
    return FTC_NULL_ARGUMENT;
  }
  mpsse::pins new_low = ch->gpio_low;
  mpsse::pins new_high = ch->gpio_high;
  std::vector<uint8_t> cmd;
  if (control_low != 0) {
    new_low = {};
    for (int i = 0; i < 4; ++i) {
      const auto bit = static_cast<uint8_t>(0x10u << i);
      if (low->pin[i].output != 0) new_low.dir = static_cast<uint8_t>(new_low.dir | bit);
      if (low->pin[i].high != 0) new_low.value = static_cast<uint8_t>(new_low.value | bit);
    }
    mpsse::set_low(cmd, low_bank(new_low, ch->bus_held));
  }
  if (control_high != 0) {
    new_high = {};
    for (int i = 0; i < 8; ++i) {
      const auto bit = static_cast<uint8_t>(1u << i);
      if (high->pin[i].output != 0) new_high.dir = static_cast<uint8_t>(new_high.dir | bit);
      if (high->pin[i].high != 0) new_high.value = static_cast<uint8_t>(new_high.value | bit);
    }
    mpsse::set_high(cmd, new_high);
  }
  if (cmd.empty()) return FTC_OK;
  const FTC_STATUS sent = send(*ch, cmd);
  if (sent == FTC_OK) {
    ch->gpio_low = new_low;
    ch->gpio_high = new_high;
  }
  return sent;
}

FTC_STATUS I2C_Read(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                    uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t read_type,
                    uint8_t* data, uint32_t data_len) {
  channel_state* ch = find(handle);
  FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  s = ftci2c_check_I2C_Read(handle, control, control_len, control_ack, control_ack_timeout_ms,
                            read_type, data, data_len);
  if (s != FTC_OK) return s;
  s = bus_ready(*ch);
  if (s != FTC_OK) return s;
  std::vector<uint8_t> got;
  got.reserve(data_len);
  s = run_transfer(*ch,
                   mpsse::encode_read(ch->gpio_low, std::span<const uint8_t>(control, control_len),
                                      data_len, ch->bus_held),
                   true, control_ack != 0, false, &got);
  if (s != FTC_OK) return s;
  std::copy(got.begin(), got.end(), data);
  return FTC_OK;
}

FTC_STATUS I2C_Write(FTC_HANDLE handle, const uint8_t* control, uint32_t control_len,
                     uint32_t control_ack, uint32_t control_ack_timeout_ms, uint32_t stop,
                     uint32_t write_type, const uint8_t* data, uint32_t data_len, uint32_t data_ack,
                     uint32_t data_ack_timeout_ms, const ftc_page_write* pages) {
  channel_state* ch = find(handle);
  const FTC_STATUS s = ready(ch);
  if (s != FTC_OK) return s;
  if (const FTC_STATUS bad = ftci2c_check_I2C_Write(handle, control, control_len, control_ack,
                                                    control_ack_timeout_ms, stop, write_type, data,
                                                    data_len, data_ack, data_ack_timeout_ms, pages);
      bad != FTC_OK) {
    return bad;
  }
  if (const FTC_STATUS busy = bus_ready(*ch); busy != FTC_OK) return busy;
  const std::span<const uint8_t> ctl(control, control_len);
  if (write_type == 0) return write_segment(*ch, ctl, {}, stop != 0, control_ack != 0, false);
  if (write_type == 1) {
    return write_segment(*ch, ctl, std::span<const uint8_t>(data, 1), stop != 0, control_ack != 0,
                         data_ack != 0);
  }
  if (pages->num_pages == 0 && pages->bytes_per_page == 0) {
    return write_segment(*ch, ctl, std::span<const uint8_t>(data, data_len), stop != 0,
                         control_ack != 0, data_ack != 0);
  }
  // Pages: each one its own transfer, its address (the last control byte) advanced by
  // the bytes already written, as a memory with a page buffer expects.
  std::vector<uint8_t> page_control(ctl.begin(), ctl.end());
  for (uint32_t p = 0; p < pages->num_pages; ++p) {
    const uint32_t offset = p * pages->bytes_per_page;
    page_control.back() = static_cast<uint8_t>(ctl.back() + offset);
    const FTC_STATUS ps = write_segment(
        *ch, page_control, std::span<const uint8_t>(data + offset, pages->bytes_per_page),
        stop != 0 || p + 1 < pages->num_pages, control_ack != 0, data_ack != 0);
    if (ps != FTC_OK) return ps;
  }
  return FTC_OK;
}

FTC_STATUS I2C_Close(FTC_HANDLE handle) {
  const auto it = g_open.find(handle);
  if (it == g_open.end()) return FTC_INVALID_HANDLE;
  if (const FTC_STATUS bad = ftci2c_check_I2C_Close(handle); bad != FTC_OK) return bad;
  channel_state& ch = it->second;
  // The chip keeps its pins after the close: a bus still held by a write without STOP
  // gets its STOP, so that nothing stays driven. A bus a failed batch left unknown is not
  // freed here: the board has cut the sensor's supply by now, and the clocks would drive
  // SCL into it.
  if (ch.bus_held && !ch.gone && ready(&ch) == FTC_OK) {
    mpsse::decoded ignored;
    if (run_batch(ch, mpsse::encode_stop(ch.gpio_low), ignored) == FTC_OK) ch.bus_held = false;
  }
  const bool gone = ch.gone;
  g_open.erase(it);  // the link closes the USB device; the chip keeps its pins
  return gone ? FTC_DEVICE_GONE : FTC_OK;
}

FTC_STATUS I2C_GetErrorCodeString(const char* language, FTC_STATUS status, char* text,
                                  uint32_t text_size) {
  if (const FTC_STATUS bad = ftci2c_check_I2C_GetErrorCodeString(language, status, text, text_size);
      bad != FTC_OK) {
    return bad;
  }
  return ftc_error_code_string(language, status, text, text_size);
}
