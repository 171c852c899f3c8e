// Cost of the gas evaluation per sample. The baseline is the math library work the chain
// cannot avoid (three powf and two exp per sample), measured in the same run, so the
// ratio shows what the evaluation adds on top.
#include <benchmark/benchmark.h>
#include <math.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

#include "eco2.h"
#include "eval_step.h"
#include "iaq.h"
#include "odor.h"
#include "param_table.h"
#include "params.h"
#include "r_cda.h"
#include "tvoc.h"

namespace {

// A day-like series: slow swings, odor events, the baseline cap and the odd zero.
std::vector<float> series() {
  std::vector<float> r(4096);
  for (std::size_t i = 0; i < r.size(); ++i) {
    float v = 100000.0f + 40000.0f * static_cast<float>(std::sin(static_cast<double>(i) / 50.0));
    if (i % 400 > 300) v = 15000.0f + static_cast<float>(i % 17) * 1000.0f;
    if (i % 997 == 0) v = 2.5e6f;
    if (i % 1999 == 600) v = 0.0f;
    r[i] = v;
  }
  return r;
}

// One evaluation step a sample over the varied series.
template <typename Step>
void run_chain(benchmark::State& state, Step step) {
  const std::vector<float> r = series();
  std::size_t i = 0;
  for (auto _ : state) {
    const float rmox = r[i];
    i = (i + 1) & (r.size() - 1);
    const evaluation e = step(rmox);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Chain(benchmark::State& state) {
  run_chain(state, [](float rmox) { return evaluate_step(rmox); });
}
BENCHMARK(BM_Chain);

// The chain as it was before its parameters became data: every stage called with the
// program's constants, visible to the compiler here. The baseline for the parameters read
// at run time below.
evaluation step_compiled_in(float rmox) {
  const bool warmup =
      odor_get_state().sample_no < kOdorParams.warmup_samples || eco2_get_state().sample_number < 4;
  evaluation e{};
  e.rmox = rmox;
  e.r_cda = r_cda_tracker(rmox);
  e.tvoc = calc_tvoc(rmox, e.r_cda, &kTvocParams);
  e.iaq = calc_iaq(rmox, e.r_cda, &kTvocParams);
  e.eco2 = calc_eco2(e.tvoc, kSamplePeriod, &kEco2Params);
  e.odor = calc_odor(rmox, &kOdorParams);
  e.warmup = warmup;
  return e;
}

// Each chain benchmark starts from program start, so that none inherits another's state.
void start_fresh() {
  r_cda_set_state({});
  eco2_set_state({});
  odor_set_state({});
}

void BM_ChainCompiledIn(benchmark::State& state) {
  start_fresh();
  run_chain(state, [](float rmox) { return step_compiled_in(rmox); });
}
BENCHMARK(BM_ChainCompiledIn);

// The same values, read from text at run time as --param reads them.
void BM_ChainRuntimeParams(benchmark::State& state) {
  param_overrides o;
  apply_param("odor.threshold=1.3", "--param", &o);
  apply_param("tvoc.scale=680034", "--param", &o);
  const eval_params params = o.over(kDefaultParams);
  start_fresh();
  run_chain(state, [&params](float rmox) { return evaluate_step(rmox, params); });
}
BENCHMARK(BM_ChainRuntimeParams);

void BM_MathBaseline(benchmark::State& state) {
  const std::vector<float> r = series();
  std::size_t i = 0;
  for (auto _ : state) {
    float x = 1.0f / (r[i] + 1.0f);
    i = (i + 1) & (r.size() - 1);
    benchmark::DoNotOptimize(x);
    const float a = ::powf(680034.0f * x, 1.0f / 0.7f);
    const float b = ::powf(680034.0f * x, 1.0f / 0.7f + x);
    const float c = ::powf(x, 1.25f);
    const double d = std::exp(-0.15 - static_cast<double>(x));
    const double e = std::exp(-1.0 / 720.0 - static_cast<double>(x));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MathBaseline);

template <int Which>
void BM_Stage(benchmark::State& state) {
  const std::vector<float> r = series();
  std::size_t i = 0;
  for (auto _ : state) {
    const float rmox = r[i];
    i = (i + 1) & (r.size() - 1);
    if constexpr (Which == 0) benchmark::DoNotOptimize(r_cda_tracker(rmox));
    if constexpr (Which == 1) benchmark::DoNotOptimize(calc_tvoc(rmox, 100000.0f, &kTvocParams));
    if constexpr (Which == 2)
      benchmark::DoNotOptimize(calc_eco2(rmox * 1e-5f, kSamplePeriod, &kEco2Params));
    if constexpr (Which == 3) benchmark::DoNotOptimize(calc_odor(rmox, &kOdorParams));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Stage<0>)->Name("BM_Baseline_r_cda");
BENCHMARK(BM_Stage<1>)->Name("BM_Tvoc");
BENCHMARK(BM_Stage<2>)->Name("BM_Eco2");
BENCHMARK(BM_Stage<3>)->Name("BM_Odor");

// Prints the chain's cost as a multiple of the math baseline after the usual table.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_name.function_name == "BM_Chain") chain_ = run.GetAdjustedCPUTime();
      if (run.run_name.function_name == "BM_MathBaseline") math_ = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (chain_ > 0 && math_ > 0)
      GetOutputStream() << "chain per sample / math baseline per sample: " << chain_ / math_
                        << "\n";
  }

 private:
  double chain_ = 0;
  double math_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
