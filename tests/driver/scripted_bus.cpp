/*
 * Stands in for the I2C bus with a register image, a queue of status answers and one armed
 * failure, all held in file-level state shared by every device record. The read and write
 * callbacks first log the transfer, then count it against the armed failure, and only then touch
 * the registers. Reads of the status register drain the queue before they fall back to the image.
 * Tests build their expected logs with the same event builders that the callbacks use.
 */
#include "scripted_bus.h"

#include <array>
#include <cstddef>
#include <deque>
#include <iomanip>
#include <utility>

namespace scripted_bus {
namespace {

std::array<uint8_t, 256> regs{};
std::vector<Event> events;
std::deque<uint8_t> status_script;
unsigned transfers_since_arm = 0;
unsigned fail_at = 0;  // 0: no failure armed
int8_t fail_status = 0;

constexpr uint8_t kFiller = 0xA5;

// Counts the transfer and tells whether it is the one armed to fail.
bool this_transfer_fails() {
  // Counting goes on after the failure, so an armed failure strikes once and later transfers
  // succeed.
  ++transfers_since_arm;
  return fail_at != 0 && transfers_since_arm == fail_at;
}

}  // namespace

Event R(uint8_t reg, uint8_t count, uint8_t addr) {
  return Event{Kind::read, addr, reg, count, {}, 0};
}

Event W(uint8_t reg, std::initializer_list<uint8_t> bytes, uint8_t addr) {
  // The explicit vector selects the other overload; passing the list on as it is would make this
  // function call itself.
  return W(reg, std::vector<uint8_t>(bytes), addr);
}

Event W(uint8_t reg, const std::vector<uint8_t>& bytes, uint8_t addr) {
  return Event{Kind::write, addr, reg, static_cast<uint8_t>(bytes.size()), bytes, 0};
}

Event Wait(uint32_t ms) { return Event{Kind::wait, 0, 0, 0, {}, ms}; }

void PrintTo(const Event& e, std::ostream* os) {
  // Takes an unsigned because a stream prints a uint8_t as a character.
  auto hex = [os](unsigned v) {
    *os << "0x" << std::hex << std::setw(2) << std::setfill('0') << v << std::dec;
  };
  switch (e.kind) {
    case Kind::wait:
      *os << "wait " << e.ms << " ms";
      return;
    case Kind::read:
      *os << "read @";
      hex(e.addr);
      *os << " reg ";
      hex(e.reg);
      *os << " x" << unsigned{e.count};
      return;
    case Kind::write:
      *os << "write @";
      hex(e.addr);
      *os << " reg ";
      hex(e.reg);
      *os << " [";
      for (std::size_t i = 0; i < e.data.size(); ++i) {
        if (i != 0) *os << ' ';
        hex(e.data[i]);
      }
      *os << "]";
      return;
  }
}

void reset() {
  regs.fill(0);
  events.clear();
  status_script.clear();
  transfers_since_arm = 0;
  fail_at = 0;
  fail_status = 0;
}

void set_regs(uint8_t first, std::initializer_list<uint8_t> bytes) {
  std::size_t r = first;
  // A run of bytes past register 0xFF makes at() throw instead of wrapping round to 0x00.
  for (uint8_t b : bytes) regs.at(r++) = b;
}

void script_status(std::vector<uint8_t> values) {
  status_script.assign(values.begin(), values.end());
}

void fail_transfer(unsigned n, int8_t status) {
  // Restarting the count keeps transfers made during set-up from shifting n.
  transfers_since_arm = 0;
  fail_at = n;
  fail_status = status;
}

const std::vector<Event>& log() { return events; }
void clear_log() { events.clear(); }

int8_t read_reg(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  events.push_back(R(reg, count, addr));
  // Returning here leaves the status queue as it was, so a failed status read uses up no scripted
  // value.
  if (this_transfer_fails()) {
    for (std::size_t i = 0; i < count; ++i) buf[i] = kFiller;
    return fail_status;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t r = reg + i;
    if (r == REG_STATUS && !status_script.empty()) {
      buf[i] = status_script.front();
      status_script.pop_front();
    } else {
      buf[i] = regs.at(r);
    }
  }
  return 0;
}

int8_t write_reg(uint8_t addr, uint8_t reg, uint8_t* buf, uint8_t count) {
  events.push_back(W(reg, std::vector<uint8_t>(buf, buf + count), addr));
  if (this_transfer_fails()) return fail_status;
  for (std::size_t i = 0; i < count; ++i) regs.at(reg + i) = buf[i];
  return 0;
}

void wait_ms(uint32_t ms) { events.push_back(Wait(ms)); }

kesto_device device(uint8_t addr) {
  kesto_device dev{};
  dev.i2c_address = addr;
  dev.read_reg = &read_reg;
  dev.write_reg = &write_reg;
  dev.wait_ms = &wait_ms;
  return dev;
}

}  // namespace scripted_bus
