// An evaluation saved to the state file's text and restored goes on exactly as the
// uninterrupted one, wherever it stopped.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "eval_step.h"
#include "params.h"
#include "state_file.h"
#include "state_series.h"

namespace {

// The programs' series, then a sample every stage skips and clean air once more.
std::vector<float> series() {
  std::vector<float> r = state_series();
  r.push_back(0.0f);  // a sample every stage skips
  for (int i = 0; i < 10; ++i) r.push_back(120000.0f);
  return r;
}

struct step_bits {
  uint32_t rmox, r_cda, tvoc, eco2;
  uint8_t iaq;
  int32_t odor;
  bool warmup;
  bool operator==(const step_bits&) const = default;
};

std::ostream& operator<<(std::ostream& o, const step_bits& s) {
  return o << std::bit_cast<float>(s.r_cda) << " " << std::bit_cast<float>(s.tvoc) << " "
           << int{s.iaq} << " " << std::bit_cast<float>(s.eco2) << " " << s.odor << " " << s.warmup;
}

step_bits step(float rmox) {
  const evaluation e = evaluate_step(rmox);
  return {std::bit_cast<uint32_t>(e.rmox),
          std::bit_cast<uint32_t>(e.r_cda),
          std::bit_cast<uint32_t>(e.tvoc),
          std::bit_cast<uint32_t>(e.eco2),
          e.iaq,
          e.odor,
          e.warmup};
}

// Program start: every state variable zero.
void start_fresh() { restore_evaluation_state(evaluation_state{}); }

TEST(StateContinuity, EveryStopPointContinuesBitForBit) {
  const std::vector<float> rmox = series();
  start_fresh();
  std::vector<step_bits> whole;
  std::vector<evaluation_state> after;  // the state after each sample
  for (std::size_t i = 0; i < rmox.size(); ++i) {
    whole.push_back(step(rmox[i]));
    after.push_back(capture_evaluation_state(i + 1));
  }

  // The stops the series is built to have: inside the odor warm-up, during the hold of
  // the odor signal, and while eCO2's offset is taking up a rise.
  EXPECT_LT(after[7].odor.sample_no, kOdorParams.warmup_samples);
  EXPECT_TRUE(whole[7].warmup);
  EXPECT_EQ(after[30].odor.cs_state, 1);
  EXPECT_GT(after[30].odor.control_signal_stop_timer, 0u);
  EXPECT_LT(after[30].odor.control_signal_stop_timer, kOdorParams.stop_delay);
  EXPECT_NE(after[70].eco2.non_corr_con_tvoc, after[69].eco2.non_corr_con_tvoc);
  EXPECT_EQ(whole[70].eco2, whole[71].eco2);  // the estimate held still by the offset

  for (std::size_t stop = 1; stop < rmox.size(); ++stop) {
    SCOPED_TRACE("stopped after sample " + std::to_string(stop));
    start_fresh();
    for (std::size_t i = 0; i < stop; ++i) step(rmox[i]);
    state_record saved;
    saved.program = "test";
    saved.eval = capture_evaluation_state(stop);
    const std::string text = format_state(saved);

    // A new run: the chain back at program start, then the file's state put into it.
    start_fresh();
    state_record loaded;
    std::string error;
    ASSERT_TRUE(parse_state(text, &loaded, &error)) << error;
    EXPECT_EQ(loaded.eval.samples, stop);
    restore_evaluation_state(loaded.eval);
    for (std::size_t i = stop; i < rmox.size(); ++i) {
      ASSERT_EQ(step(rmox[i]), whole[i]) << "sample " << i + 1;
    }
  }
}

TEST(StateContinuity, ARestoredStateReportsWarmupOnlyWhileTheStartUpRuns) {
  const std::vector<float> rmox = series();
  for (std::size_t i = 0; i < 20; ++i) step(rmox[i]);
  const evaluation_state finished = capture_evaluation_state(20);
  start_fresh();
  restore_evaluation_state(finished);
  EXPECT_FALSE(step(rmox[20]).warmup);

  start_fresh();
  for (std::size_t i = 0; i < 3; ++i) step(rmox[i]);
  const evaluation_state early = capture_evaluation_state(3);
  start_fresh();
  restore_evaluation_state(early);
  EXPECT_TRUE(step(rmox[3]).warmup);
}

}  // namespace
