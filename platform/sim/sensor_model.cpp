// The simulated gas sensor. Everything it does is a function of the caller's clock, so
// a virtual clock that jumps by whole sleeps sees exactly what a real-time one would.
//
// Behaviour, as a peer on the bus sees it:
// - Power-on (supply on and reset released, after any time without): registers cleared,
//   product identifier at 0x00..0x01 and coefficients at 0x20..0x25 (read-only).
// - Status 0x94 before any sequence: the first busy_reads reads show the busy bit 0x80.
// - 0x80 to 0x93 starts the initialization sequence: busy for 12 ms, then the two ADC
//   references low and high at 0x97..0x9A (high byte first).
// - 0xC0 to 0x93 starts the measurement sequence, cycles of 3 s from that write:
//   step 2 for the first 300 ms, step 0 up to 2.7 s, step 1 (result k ready at
//   0x99..0x9A) for the last 300 ms. Results count from 1 at each start.
// - 0x00 to 0x93 ends a running sequence; other command values are stored, nothing else.
// - Fault byte 0xB7: 0x01 from the end of result fault_at's step-1 window on (so the
//   fault_at-th result still reads clean and the next one does not), until power-off.

#include "sensor_model.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace {

constexpr uint64_t kMs = 1000;
constexpr uint64_t kInitBusyUs = 12 * kMs;
constexpr uint64_t kCycleUs = 3000 * kMs;
constexpr uint64_t kHeatEndUs = 300 * kMs;
constexpr uint64_t kResultUs = 2700 * kMs;

constexpr uint8_t kRegProductId = 0x00;
constexpr uint8_t kRegCoeff = 0x20;
constexpr uint8_t kRegCmd = 0x93;
constexpr uint8_t kRegStatus = 0x94;
constexpr uint8_t kRegInitResult = 0x97;
constexpr uint8_t kRegMeasResult = 0x99;
constexpr uint8_t kRegFault = 0xB7;

constexpr uint8_t kCmdIdle = 0x00;
constexpr uint8_t kCmdInit = 0x80;
constexpr uint8_t kCmdMeasure = 0xC0;
constexpr uint8_t kBusy = 0x80;
constexpr uint8_t kStepHeat = 2;
constexpr uint8_t kStepIdle = 0;
constexpr uint8_t kStepResult = 1;
constexpr uint8_t kFaultValue = 0x01;

// The ADC references the initialization sequence reports.
constexpr uint16_t kRefLow = 1200;
constexpr uint16_t kRefHigh = 61500;

// The resistance the driver computes from an ADC code, bit for bit as it does.
float driver_rmox(uint8_t c1, uint16_t adc, uint16_t low, uint16_t high) {
  const int32_t above = static_cast<int32_t>(adc) - static_cast<int32_t>(low);
  const int32_t below = static_cast<int32_t>(high) - static_cast<int32_t>(adc);
  if (above < 0) return 0.001f;
  if (below <= 0) return 1e10f;
  const double num = static_cast<double>(c1) * 1000.0 * static_cast<double>(above);
  return static_cast<float>(num / static_cast<double>(below));
}

// The ADC code whose conversion comes closest to `rmox`. The conversion rises with the
// code between the references, so a bisection finds the first code at or above it.
uint16_t adc_for_rmox(uint8_t c1, float rmox) {
  const uint16_t low = kRefLow;
  const uint16_t high = kRefHigh;
  if (!(rmox > 0.0f)) return low;
  uint32_t lo = low;
  uint32_t hi = high;  // driver_rmox(high) is 1e10, the largest it reports
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (driver_rmox(c1, static_cast<uint16_t>(mid), low, high) < rmox) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo > low) {
    const double above = std::fabs(
        static_cast<double>(driver_rmox(c1, static_cast<uint16_t>(lo), low, high)) - rmox);
    const double below = std::fabs(
        static_cast<double>(driver_rmox(c1, static_cast<uint16_t>(lo - 1), low, high)) - rmox);
    if (below <= above) --lo;
  }
  return static_cast<uint16_t>(lo);
}

// The built-in scenario, one period of 100 results (5 minutes), repeated: clean air,
// a slow drift that lifts eCO2, a gas event deep enough for every IAQ level and the
// odor signal, and the recovery during which the odor signal switches off again.
struct anchor {
  uint32_t k;
  float ohms;
};
constexpr std::array<anchor, 13> kProfile{{
    {1, 150000.0f},
    {10, 150000.0f},
    {40, 139000.0f},
    {42, 110000.0f},
    {45, 110000.0f},
    {47, 80000.0f},
    {50, 80000.0f},
    {52, 65000.0f},
    {55, 65000.0f},
    {57, 110000.0f},
    {60, 110000.0f},
    {63, 150000.0f},
    {100, 150000.0f},
}};
constexpr uint32_t kProfilePeriod = 100;

float default_profile(uint32_t k) {
  const uint32_t j = (k - 1) % kProfilePeriod + 1;
  for (std::size_t i = 1; i < kProfile.size(); ++i) {
    const anchor a = kProfile[i - 1];
    const anchor b = kProfile[i];
    if (j <= b.k) {
      const double t = static_cast<double>(j - a.k) / static_cast<double>(b.k - a.k);
      return static_cast<float>(static_cast<double>(a.ohms) +
                                t * (static_cast<double>(b.ohms) - a.ohms));
    }
  }
  return kProfile.back().ohms;
}

// The day profile: a plausible indoor day, as a function of the wall clock alone, so the
// same time of day gives the same resistance in every run. The air's VOC load L (0 in
// clean air) lowers the resistance from its clean-air value as R = R_clean / (1 + L);
// the clean-air value drifts slowly (temperature, humidity) and every sample carries a
// little noise. The events, in hours of the UTC day:
//   00:00-06:45  quiet night; the sleepers' breath builds up a faint load
//   06:45-07:50  morning: shower, a spray of deodorant, breakfast
//   08:30-17:00  the flat is empty; the load fades
//   17:45-18:40  cooking, with two bursts of frying
//   18:45-19:00  airing: the windows open, the load is gone within minutes and the
//                cool outdoor air lifts the clean-air resistance for a while
//   19:30-23:00  an evening with guests, a candle-lit dessert at 21:00; then night again
// All randomness comes from a hash of the time, seeded by kDaySeed.
constexpr uint64_t kDaySeed = 0x6b6573746f646179ULL;  // "kestoday"
constexpr double kDayCleanOhms = 150000.0;

uint64_t mix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Uniform in [0, 1) for the n-th draw of a stream.
double draw(uint64_t stream, int64_t n) {
  return static_cast<double>(mix64(kDaySeed ^ mix64(stream) ^ static_cast<uint64_t>(n)) >> 11) *
         0x1p-53;
}

// Smooth noise in [-1, 1]: random values at knots `period_s` apart, joined by cosine ease.
double smooth_noise(uint64_t stream, double t_s, double period_s) {
  const double u = t_s / period_s;
  const double knot = std::floor(u);
  const double f = (1.0 - std::cos((u - knot) * 3.14159265358979323846)) / 2.0;
  const auto n = static_cast<int64_t>(knot);
  const double a = 2.0 * draw(stream, n) - 1.0;
  const double b = 2.0 * draw(stream, n + 1) - 1.0;
  return a + (b - a) * f;
}

// A source of VOC in a room: on from `on_h` to `off_h` (hours of the day), filling the
// air towards `level` with the time constant `rise_min` while on and fading with
// `fade_min` after.
struct voc_source {
  double on_h;
  double off_h;
  double level;
  double rise_min;
  double fade_min;
};

double load_of(const voc_source& s, double h) {
  if (h < s.on_h) return 0.0;
  const double rise = 60.0 * s.rise_min;
  const double at_off = s.level * (1.0 - std::exp(-(s.off_h - s.on_h) * 3600.0 / rise));
  if (h < s.off_h) return s.level * (1.0 - std::exp(-(h - s.on_h) * 3600.0 / rise));
  return at_off * std::exp(-(h - s.off_h) * 3600.0 / (60.0 * s.fade_min));
}

constexpr double kAiringOnH = 18.75;
constexpr double kAiringOffH = 19.0;
constexpr double kAiringMin = 2.5;  // time constant of the air exchange with windows open

// Before the airing: its sources are swept out once the windows open.
constexpr std::array<voc_source, 6> kBeforeAiring{{
    {6.75, 7.1, 0.22, 5, 25},     // shower, toiletries
    {7.17, 7.2, 1.6, 0.5, 6},     // a spray of deodorant
    {7.33, 7.85, 0.35, 6, 30},    // breakfast: coffee, toast
    {17.75, 18.67, 1.0, 12, 40},  // cooking
    {18.08, 18.13, 0.55, 1, 5},   // frying
    {18.33, 18.4, 0.5, 1, 5},     // frying again
}};
constexpr std::array<voc_source, 2> kAfterAiring{{
    {19.5, 23.0, 0.42, 35, 35},  // guests: people, perfume, food
    {21.0, 21.4, 0.3, 8, 25},    // dessert by candlelight
}};

double day_load(double h, double t_s) {
  // The occupants' own load: rising through the night, fading while they are out, back
  // when they come home (and where the night starts from).
  double background = 0.0;
  if (h < 6.75) {
    background = 0.045 + 0.015 * h / 6.75;
  } else if (h < 8.5) {
    background = 0.06;
  } else if (h < 17.0) {
    background = 0.015 + 0.045 * std::exp(-(h - 8.5) / 1.2);
  } else {
    background = 0.015 + 0.03 * (1.0 - std::exp(-(h - 17.0) / 0.5));
  }
  double swept = background;
  for (const voc_source& s : kBeforeAiring) swept += load_of(s, h);
  if (h >= kAiringOnH) {
    swept *= std::exp(-(std::min(h, kAiringOffH) - kAiringOnH) * 60.0 / kAiringMin);
    // The background comes back as the flat fills with its people again.
    if (h >= kAiringOffH) swept += background * (1.0 - std::exp(-(h - kAiringOffH) / 0.4));
  }
  double later = 0.0;
  for (std::size_t i = 0; i < kAfterAiring.size(); ++i) {
    // Conversation, moving about, a door: the load of the evening wanders.
    // Yesterday evening's tail runs on past midnight.
    const double load = load_of(kAfterAiring[i], h) + load_of(kAfterAiring[i], h + 24.0);
    later += load * (1.0 + 0.3 * smooth_noise(10 + i, t_s, 420.0));
  }
  return std::max(0.0, swept + later);
}

float day_profile(int64_t utc_ms) {
  const int64_t day_ms = 86400000;
  const int64_t in_day = ((utc_ms % day_ms) + day_ms) % day_ms;
  const double h = static_cast<double>(in_day) / 3.6e6;
  const double t_s = static_cast<double>(utc_ms) / 1000.0;
  // Clean air: warmest (lowest resistance) in the afternoon, a slow wander on top.
  double clean = kDayCleanOhms *
                 (1.0 + 0.025 * std::cos((h - 4.0) * 2.0 * 3.14159265358979323846 / 24.0)) *
                 (1.0 + 0.012 * smooth_noise(1, t_s, 2400.0));
  // The cool outdoor air of the airing, fading over an hour once the windows close.
  if (h >= kAiringOnH) {
    const double lift =
        0.05 * (1.0 - std::exp(-(std::min(h, kAiringOffH) - kAiringOnH) * 60.0 / 3.0));
    clean *= 1.0 + (h < kAiringOffH ? lift : lift * std::exp(-(h - kAiringOffH) / 0.6));
  }
  // Per-sample noise: the sum of four uniform draws, about 0.25 % of the value.
  const int64_t slot = utc_ms / 1000;
  double noise = 0;
  for (int64_t i = 0; i < 4; ++i) noise += draw(2, slot * 4 + i);
  noise = (noise - 2.0) * 0.0025 * 1.7320508075688772;
  return static_cast<float>(clean / (1.0 + day_load(h, t_s)) * (1.0 + noise));
}

enum class sequence { none, init, measure };

}  // namespace

struct sim_sensor::impl {
  sim_sensor_config cfg;
  bool supply = false;
  bool released = false;
  std::array<uint8_t, 256> regs{};
  uint32_t ident_status_reads = 0;
  sequence seq = sequence::none;
  uint64_t seq_start_us = 0;
  bool refs_ready = false;
  uint32_t result_shown = 0;
  bool fault = false;
  uint64_t last_us = 0;
  // The measurement cycle the clock is in: its start and its number from 0, moved on as
  // the clock passes, so that a status poll (every 50 ms, a cycle lasting 3 s) needs no
  // division.
  uint64_t cycle_start_us = 0;
  uint64_t cycle_index = 0;

  bool acks() const { return supply && released; }

  void power_on_reset() {
    regs.fill(0);
    regs[kRegProductId] = static_cast<uint8_t>(cfg.product_id >> 8);
    regs[kRegProductId + 1] = static_cast<uint8_t>(cfg.product_id & 0xFF);
    for (std::size_t i = 0; i < 6; ++i) regs[kRegCoeff + i] = cfg.coeff[i];
    ident_status_reads = 0;
    seq = sequence::none;
    seq_start_us = 0;
    refs_ready = false;
    result_shown = 0;
    fault = false;
  }

  // A clock that runs backwards is the caller's fault; the sensor's time never does.
  uint64_t clamp(uint64_t now_us) {
    last_us = std::max(last_us, now_us);
    return last_us;
  }

  uint32_t results(uint64_t now_us) const {
    if (seq != sequence::measure || cfg.stall || now_us < seq_start_us) return 0;
    const uint64_t t = now_us - seq_start_us;
    if (t < kResultUs) return 0;
    return static_cast<uint32_t>((t - kResultUs) / kCycleUs + 1);
  }

  // Where in its cycle the running measurement sequence is at `now_us` (which never goes
  // back: the callers clamp it).
  uint64_t cycle_phase(uint64_t now_us) {
    if (now_us - cycle_start_us >= kCycleUs) {
      const uint64_t passed = (now_us - cycle_start_us) / kCycleUs;
      cycle_index += passed;
      cycle_start_us += passed * kCycleUs;
    }
    return now_us - cycle_start_us;
  }

  // results(), for the clock as it moves on.
  uint32_t results_now(uint64_t now_us) {
    if (cfg.stall) return 0;
    const uint64_t phase = cycle_phase(now_us);
    return static_cast<uint32_t>(cycle_index + (phase >= kResultUs ? 1 : 0));
  }

  float rmox_for(uint32_t k) const {
    if (k == 0) k = 1;
    if (cfg.rmox.empty() && cfg.day_profile) {
      // Result k is ready at the start of its step-1 window.
      const uint64_t ready_us = seq_start_us + kResultUs + uint64_t{k - 1} * kCycleUs;
      return day_profile(cfg.utc_origin_ms + static_cast<int64_t>(ready_us / 1000));
    }
    if (cfg.rmox.empty()) return default_profile(k);
    return cfg.rmox[std::min<std::size_t>(k, cfg.rmox.size()) - 1];
  }

  // Brings the registers up to date with everything the sequences did until now.
  void advance(uint64_t now_us) {
    if (seq == sequence::init && !refs_ready && now_us - seq_start_us >= kInitBusyUs) {
      regs[kRegInitResult] = static_cast<uint8_t>(kRefLow >> 8);
      regs[kRegInitResult + 1] = static_cast<uint8_t>(kRefLow & 0xFF);
      regs[kRegInitResult + 2] = static_cast<uint8_t>(kRefHigh >> 8);
      regs[kRegInitResult + 3] = static_cast<uint8_t>(kRefHigh & 0xFF);
      refs_ready = true;
    }
    if (seq == sequence::measure) {
      const uint32_t k = results_now(now_us);
      if (k != 0 && k != result_shown) {
        const uint16_t adc = adc_for_rmox(cfg.coeff[1], rmox_for(k));
        regs[kRegMeasResult] = static_cast<uint8_t>(adc >> 8);
        regs[kRegMeasResult + 1] = static_cast<uint8_t>(adc & 0xFF);
        result_shown = k;
      }
      if (cfg.fault_at != 0 && !cfg.stall &&
          now_us - seq_start_us >= static_cast<uint64_t>(cfg.fault_at) * kCycleUs) {
        fault = true;
      }
    }
  }

  uint8_t status(uint64_t now_us) {
    switch (seq) {
      case sequence::init:
        return now_us - seq_start_us < kInitBusyUs ? kBusy : 0;
      case sequence::measure: {
        const uint64_t phase = cycle_phase(now_us);
        if (phase < kHeatEndUs) return kStepHeat;
        if (phase < kResultUs || cfg.stall) return kStepIdle;
        return kStepResult;
      }
      case sequence::none:
        break;
    }
    if (ident_status_reads < cfg.busy_reads) {
      ++ident_status_reads;
      return kBusy;
    }
    return 0;
  }

  static bool read_only(uint8_t reg) {
    return reg == kRegProductId || reg == kRegProductId + 1 ||
           (reg >= kRegCoeff && reg < kRegCoeff + 6) || reg == kRegStatus ||
           (reg >= kRegInitResult && reg < kRegInitResult + 4) || reg == kRegFault;
  }

  void command(uint8_t value, uint64_t now_us) {
    switch (value) {
      case kCmdInit:
        seq = sequence::init;
        seq_start_us = now_us;
        refs_ready = false;
        break;
      case kCmdMeasure:
        seq = sequence::measure;
        seq_start_us = now_us;
        cycle_start_us = now_us;
        cycle_index = 0;
        result_shown = 0;
        break;
      case kCmdIdle:
        seq = sequence::none;
        break;
      default:
        break;
    }
  }
};

sim_sensor::sim_sensor(sim_sensor_config cfg) : p_(new impl) {
  p_->cfg = std::move(cfg);
  p_->power_on_reset();
}

sim_sensor::~sim_sensor() { delete p_; }

void sim_sensor::set_lines(bool supply_on, bool reset_released, uint64_t now_us) {
  now_us = p_->clamp(now_us);
  const bool was = p_->acks();
  if (was) p_->advance(now_us);
  p_->supply = supply_on;
  p_->released = reset_released;
  if (p_->acks() && !was) p_->power_on_reset();
}

bool sim_sensor::acknowledges() const { return p_->acks(); }

uint8_t sim_sensor::read_byte(uint8_t reg, uint64_t now_us) {
  now_us = p_->clamp(now_us);
  if (!p_->acks()) return 0xFF;  // nobody drives the bus: it reads high
  p_->advance(now_us);
  if (reg == kRegStatus) return p_->status(now_us);
  if (reg == kRegFault) return p_->fault ? kFaultValue : 0;
  return p_->regs[reg];
}

void sim_sensor::write_byte(uint8_t reg, uint8_t value, uint64_t now_us) {
  now_us = p_->clamp(now_us);
  if (!p_->acks()) return;
  p_->advance(now_us);
  if (reg == kRegCmd) p_->command(value, now_us);
  if (!impl::read_only(reg)) p_->regs[reg] = value;
}

float sim_sensor::rmox_for_result(uint32_t k) const { return p_->rmox_for(k); }

uint32_t sim_sensor::results_at(uint64_t now_us) const {
  if (!p_->acks()) return 0;
  return p_->results(now_us);
}
