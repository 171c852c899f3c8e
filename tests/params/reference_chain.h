// The evaluation chain written out once more, here with its parameters as constants of
// the code (a template argument per parameter set), the way the program had them before
// they became data. The runtime chain must compute exactly this for every parameter set.
// Shared by the GoogleTest suite and the Windows check, so that GCC, Clang and MinGW all
// compare the same two chains.
#pragma once

#include <math.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "eco2.h"
#include "eval_step.h"
#include "odor.h"
#include "param_table.h"
#include "params.h"
#include "r_cda.h"

namespace reference {

using ext = long double;

template <const eval_params& P>
class chain {
 public:
  evaluation step(float rmox) {
    const bool warmup = sample_no_ < P.odor.warmup_samples || sample_number_ < 4;
    evaluation e{};
    e.rmox = rmox;
    e.r_cda = baseline(rmox);
    e.tvoc = tvoc(rmox, e.r_cda);
    const float t = tvoc(rmox, e.r_cda);
    e.iaq = t > 10.0f ? 5 : t > 3.0f ? 4 : t > 1.0f ? 3 : static_cast<double>(t) > 0.3 ? 2 : 1;
    e.eco2 = eco2(e.tvoc);
    e.odor = odor(rmox);
    e.warmup = warmup;
    return e;
  }

 private:
  float baseline(float rmox) {
    constexpr double kFalling = 1.16e-5;
    if (static_cast<double>(rmox) > 2000000.0) {
      r_cda_last_ = 2000000.0;
    } else if (static_cast<double>(rmox) > r_cda_last_) {
      r_cda_last_ = static_cast<double>(ext(rmox) * 1.0L + ext(r_cda_last_) * (1.0L - 1.0L));
    } else {
      r_cda_last_ = static_cast<double>(ext(rmox) * ext(kFalling) +
                                        ext(r_cda_last_) * (1.0L - ext(kFalling)));
    }
    return static_cast<float>(r_cda_last_);
  }

  static float tvoc(float rmox, float r_cda) {
    float x = static_cast<float>(1.0L / ext(rmox) - 1.0L / ext(r_cda));
    if (x < 0.0f) x = 0.0f;
    return ::powf(static_cast<float>(ext(P.tvoc.scale) * ext(x)),
                  static_cast<float>(1.0L / ext(P.tvoc.alpha)));
  }

  float eco2(float t) {
    constexpr float lo = static_cast<float>(P.eco2.eco2_min);
    constexpr float hi = static_cast<float>(P.eco2.eco2_max);
    if (!std::isfinite(t)) return sample_number_ == 0 ? lo : last_;
    if (sample_number_ > 3) sample_number_ = 4;
    if (sample_number_ == 0) {
      filt_ = t;
    } else {
      const float lpa = static_cast<float>(std::exp(static_cast<double>(-ext(3.0f) / 20.0L)));
      filt_ = static_cast<float>((1.0L - ext(lpa)) * ext(t) + ext(lpa) * ext(prev_[0]));
    }
    const float d = static_cast<float>(ext(3.0f) / 60.0L * 4.0L);
    const float diff = static_cast<float>(ext(filt_) - ext(prev_[3]));
    if (sample_number_ > 3) {
      if (ext(diff) > ext(P.eco2.rise_limit) * ext(d)) {
        offset_ = static_cast<float>(ext(offset_) + (ext(filt_) - ext(prev_[0])));
      } else if (ext(diff) < ext(P.eco2.fall_limit) * ext(d)) {
        offset_ = static_cast<float>(ext(offset_) * ext(filt_) / ext(prev_[0]));
      }
    }
    float estimate = static_cast<float>((ext(filt_) - ext(offset_)) * ext(P.eco2.tvoc_gain));
    if (lo > estimate) {
      offset_ = static_cast<float>(ext(filt_) - ext(lo) / ext(P.eco2.tvoc_gain));
      estimate = lo;
    } else if (estimate > hi) {
      offset_ = static_cast<float>(ext(filt_) - ext(hi) / ext(P.eco2.tvoc_gain));
      estimate = hi;
    }
    for (int i = 3; i > 0; --i) prev_[i] = prev_[i - 1];
    prev_[0] = filt_;
    ++sample_number_;
    last_ = estimate;
    return estimate;
  }

  int32_t odor(float rmox) {
    const float conc =
        ::powf(static_cast<float>(1.0L / ext(rmox)), static_cast<float>(1.0L / ext(P.odor.alpha)));
    if (!std::isfinite(conc)) return cs_state_;
    if (sample_no_ < P.odor.warmup_samples) {
      mean_ = conc;
      ++sample_no_;
    } else {
      constexpr float tau = static_cast<float>(P.odor.tau);
      const float lpa = static_cast<float>(std::exp(static_cast<double>(-1.0L / ext(tau))));
      mean_ = static_cast<float>(ext(mean_) * ext(lpa) + ext(conc) * (1.0L - ext(lpa)));
    }
    const float ratio = static_cast<float>(ext(conc) / ext(mean_));
    if (ratio >= P.odor.threshold) {
      cs_state_ = 1;
      timer_ = P.odor.stop_delay;
    } else if (timer_ != 0) {
      --timer_;
    } else {
      cs_state_ = 0;
    }
    return cs_state_;
  }

  double r_cda_last_ = 0.0;
  uint8_t sample_number_ = 0;
  float prev_[4] = {};
  float filt_ = 0.0f;
  float offset_ = 0.0f;
  float last_ = 0.0f;
  uint32_t sample_no_ = 0;
  float mean_ = 0.0f;
  int32_t cs_state_ = 0;
  uint32_t timer_ = 0;
};

// A series that takes every branch of the chain: warm-up, a baseline that rises and
// falls and is capped, TVOC from nothing to beyond eCO2's upper bound, eCO2's rising and
// falling slopes and both clamps, odor switching on, held, switched off, a zero
// resistance every stage skips.
inline std::vector<float> varied_series() {
  std::vector<float> r;
  uint32_t noise = 12345;
  const auto jitter = [&noise](float v) {
    noise = noise * 1103515245u + 12345u;
    return v * (1.0f + static_cast<float>((noise >> 16) % 2001) * 1e-5f - 0.01f);
  };
  for (int i = 0; i < 40; ++i) r.push_back(jitter(150000.0f));
  for (int i = 0; i < 60; ++i) r.push_back(jitter(150000.0f - 1500.0f * static_cast<float>(i)));
  for (int i = 0; i < 30; ++i) r.push_back(jitter(40000.0f));
  for (int i = 0; i < 20; ++i) r.push_back(jitter(15000.0f));
  r.push_back(0.0f);
  for (int i = 0; i < 80; ++i) r.push_back(jitter(60000.0f + 1200.0f * static_cast<float>(i)));
  r.push_back(3.0e6f);
  for (int i = 0; i < 50; ++i) r.push_back(jitter(i % 17 == 0 ? 90000.0f : 130000.0f));
  for (int i = 0; i < 40; ++i) r.push_back(jitter(125000.0f - 2000.0f * static_cast<float>(i % 9)));
  for (int i = 0; i < 60; ++i) r.push_back(jitter(140000.0f));
  return r;
}

// Program start for the algorithms: every state variable zero.
inline void start_fresh() {
  r_cda_set_state({});
  eco2_set_state({});
  odor_set_state({});
}

inline bool same(const evaluation& a, const evaluation& b) {
  return std::bit_cast<uint32_t>(a.rmox) == std::bit_cast<uint32_t>(b.rmox) &&
         std::bit_cast<uint32_t>(a.r_cda) == std::bit_cast<uint32_t>(b.r_cda) &&
         std::bit_cast<uint32_t>(a.tvoc) == std::bit_cast<uint32_t>(b.tvoc) && a.iaq == b.iaq &&
         std::bit_cast<uint32_t>(a.eco2) == std::bit_cast<uint32_t>(b.eco2) && a.odor == b.odor &&
         a.warmup == b.warmup;
}

inline std::string row_text(const evaluation& e) {
  char t[200];
  std::snprintf(t, sizeof t, "%.9g %.9g %.9g %d %.9g %d %d", static_cast<double>(e.rmox),
                static_cast<double>(e.r_cda), static_cast<double>(e.tvoc), e.iaq,
                static_cast<double>(e.eco2), static_cast<int>(e.odor), e.warmup ? 1 : 0);
  return t;
}

// One parameter set: the --param text that gives it and the chain with it compiled in.
struct param_case {
  const char* name;
  const char* assignment;  // empty: the defaults
  std::vector<evaluation> (*compiled)(const std::vector<float>&);
};

template <const eval_params& P>
std::vector<evaluation> run_compiled(const std::vector<float>& rmox) {
  chain<P> c;
  std::vector<evaluation> out;
  for (const float r : rmox) out.push_back(c.step(r));
  return out;
}

inline constexpr eval_params with(eval_params p, void (*edit)(eval_params&)) {
  edit(p);
  return p;
}

// Each of the twelve away from its default (and far enough to change what the series
// gives), and the defaults.
inline constexpr eval_params kDefaults = kDefaultParams;
inline constexpr eval_params kScale =
    with(kDefaultParams, [](eval_params& p) { p.tvoc.scale = 250000.0f; });
inline constexpr eval_params kTvocAlpha =
    with(kDefaultParams, [](eval_params& p) { p.tvoc.alpha = 0.55f; });
inline constexpr eval_params kMin =
    with(kDefaultParams, [](eval_params& p) { p.eco2.eco2_min = 450; });
inline constexpr eval_params kMax =
    with(kDefaultParams, [](eval_params& p) { p.eco2.eco2_max = 420; });
inline constexpr eval_params kGain =
    with(kDefaultParams, [](eval_params& p) { p.eco2.tvoc_gain = 333.3f; });
inline constexpr eval_params kRise =
    with(kDefaultParams, [](eval_params& p) { p.eco2.rise_limit = 0.05f; });
inline constexpr eval_params kFall =
    with(kDefaultParams, [](eval_params& p) { p.eco2.fall_limit = -0.9f; });
inline constexpr eval_params kOdorAlpha =
    with(kDefaultParams, [](eval_params& p) { p.odor.alpha = 0.6f; });
inline constexpr eval_params kStopDelay =
    with(kDefaultParams, [](eval_params& p) { p.odor.stop_delay = 3; });
inline constexpr eval_params kThreshold =
    with(kDefaultParams, [](eval_params& p) { p.odor.threshold = 1.07f; });
inline constexpr eval_params kTau = with(kDefaultParams, [](eval_params& p) { p.odor.tau = 9; });
inline constexpr eval_params kWarmup =
    with(kDefaultParams, [](eval_params& p) { p.odor.warmup_samples = 200; });

inline const param_case kCases[] = {
    {"Defaults", "", run_compiled<kDefaults>},
    {"TvocScale", "tvoc.scale=250000", run_compiled<kScale>},
    {"TvocAlpha", "tvoc.alpha=0.55", run_compiled<kTvocAlpha>},
    {"Eco2Min", "eco2.min=450", run_compiled<kMin>},
    {"Eco2Max", "eco2.max=420", run_compiled<kMax>},
    {"Eco2TvocGain", "eco2.tvoc_gain=333.3", run_compiled<kGain>},
    {"Eco2RiseLimit", "eco2.rise_limit=0.05", run_compiled<kRise>},
    {"Eco2FallLimit", "eco2.fall_limit=-0.9", run_compiled<kFall>},
    {"OdorAlpha", "odor.alpha=0.6", run_compiled<kOdorAlpha>},
    {"OdorStopDelay", "odor.stop_delay=3", run_compiled<kStopDelay>},
    {"OdorThreshold", "odor.threshold=1.07", run_compiled<kThreshold>},
    {"OdorTau", "odor.tau=9", run_compiled<kTau>},
    {"OdorWarmupSamples", "odor.warmup_samples=200", run_compiled<kWarmup>},
};

// The runtime chain, its parameters read from the case's text as --param reads them,
// against the compiled-in chain. Empty when every row is the same bit for bit; otherwise
// the first row that differs. `changed` tells whether the parameter changed any row
// against the defaults' compiled chain (a case that changes nothing proves nothing).
inline std::string compare(const param_case& c, bool* changed) {
  param_overrides o;
  if (c.assignment[0] != '\0') {
    const std::string reason = apply_param(c.assignment, "--param", &o);
    if (!reason.empty()) return reason;
  }
  const eval_params params = o.over(kDefaultParams);
  const std::vector<float> rmox = varied_series();
  start_fresh();
  std::vector<evaluation> runtime;
  for (const float r : rmox) runtime.push_back(evaluate_step(r, params));
  const std::vector<evaluation> compiled = c.compiled(rmox);
  const std::vector<evaluation> defaults = run_compiled<kDefaults>(rmox);
  *changed = false;
  for (std::size_t i = 0; i < rmox.size(); ++i) {
    if (!same(runtime[i], compiled[i]))
      return "row " + std::to_string(i + 1) + ": runtime " + row_text(runtime[i]) +
             ", compiled in " + row_text(compiled[i]);
    if (!same(compiled[i], defaults[i])) *changed = true;
  }
  return {};
}

}  // namespace reference
