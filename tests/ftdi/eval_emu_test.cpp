// The evaluation program linked against the real bridge library, run over the MPSSE
// emulator with the simulated sensor on the emulated bus, against kesto-eval-sim in the
// same scenario: what the user sees must be the same, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using env_map = std::map<std::string, std::optional<std::string>>;

program_run run(const std::string& program, env_map env, std::vector<std::string> args = {}) {
  env.emplace("KESTO_SIM_TIME", "virtual");
  // An FT2232H always shows both channels; the sensor sits behind A.
  env.emplace("KESTO_SIM_DEVICES", "Dual RS232-HS A,Dual RS232-HS B");
  env.emplace("KESTO_SIM_TIME_LIMIT", "900");
  child_options opts;
  opts.args = std::move(args);
  opts.env = std::move(env);
  opts.timeout_s = 120;
  program_run r = run_program(program, opts);
  EXPECT_FALSE(r.timed_out) << program;
  EXPECT_EQ(r.signal, 0) << program;
  return r;
}

std::map<std::string, uint64_t> read_stats(const std::string& path) {
  std::map<std::string, uint64_t> stats;
  std::istringstream in(read_file(path));
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) stats[key] = value;
  return stats;
}

TEST(EvalOverEmulatedBridge, SameOutputAsTheSimulator) {
  const std::string rmox = temp_path("rmox");
  write_file(rmox, "80000\n120000\n95000.5\n60000\n2500000\n40000\n");
  struct row {
    const char* what;
    env_map env;
    int exit_code;
    std::size_t reports;
  };
  const row rows[] = {
      {"default profile, key after five reports", {{"KESTO_SIM_KEYS", "5"}}, 0, 5},
      {"resistance file", {{"KESTO_SIM_KEYS", "8"}, {"KESTO_SIM_RMOX", rmox}}, 0, 8},
      {"busy identification", {{"KESTO_SIM_KEYS", "2"}, {"KESTO_SIM_BUSY_READS", "3"}}, 0, 2},
      {"unsupported product", {{"KESTO_SIM_KEYS", "1"}, {"KESTO_SIM_PRODUCT_ID", "0x2311"}}, 4, 0},
      {"fault after the third result",
       {{"KESTO_SIM_KEYS", "9"}, {"KESTO_SIM_FAULT_AT", "3"}},
       6,
       3},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const program_run sim = run(KESTO_EVAL_SIM, r.env);
    const program_run emu = run(KESTO_EVAL_EMU, r.env);
    EXPECT_EQ(emu.out, sim.out);
    EXPECT_EQ(emu.err, sim.err);
    EXPECT_EQ(emu.exit_code, sim.exit_code);
    // And the scenario ran as meant, so that two equally broken runs cannot pass.
    EXPECT_EQ(emu.exit_code, r.exit_code);
    EXPECT_EQ(count_of(emu.out, "\nMeasurement:\n"), r.reports);
    EXPECT_NE(emu.out.find("Dbg (Vimo): ClockFreq=100000\n"), std::string::npos);
    EXPECT_TRUE(emu.out.ends_with("Bye!\n")) << emu.out;
  }
  std::remove(rmox.c_str());
}

// The USB traffic of a whole run: every I2C transfer is one USB write and one USB read;
// besides them the run makes ten writes (sync probe, I2C set-up, divide-by-5, clock,
// loopback, and five GPIO updates: idle, supply, reset released, power off, close), each
// read back by the one read of its framed answer, and reads for the 50 ms the chip is
// given after entering MPSSE (one per 2 ms latency period). On the bus: no contention,
// no line driven high into the unsupplied sensor, every hold time met, on a chip that
// takes 0.1 us a set-pins command and on one that takes 1 us.
TEST(EvalOverEmulatedBridge, OneUsbRoundTripPerTransfer) {
  for (const char* pin_ns : {"100", "1000"}) {
    SCOPED_TRACE(pin_ns);
    const std::string stats_path = temp_path("stats");
    std::remove(stats_path.c_str());
    const program_run emu = run(
        KESTO_EVAL_EMU,
        {{"KESTO_SIM_KEYS", "3"}, {"KESTO_EMU_STATS", stats_path}, {"KESTO_EMU_PIN_NS", pin_ns}});
    ASSERT_EQ(emu.exit_code, 0) << emu.err;
    auto stats = read_stats(stats_path);
    std::remove(stats_path.c_str());
    ASSERT_GT(stats["i2c_transfers"], 20u);
    EXPECT_EQ(stats["usb_writes"], stats["i2c_transfers"] + 10);
    EXPECT_EQ(stats["usb_reads"], stats["usb_writes"] + 25);
    EXPECT_EQ(stats["contention"], 0u);
    EXPECT_EQ(stats["contention_events"], 0u);
    EXPECT_EQ(stats["unpowered_drive_events"], 0u);
    EXPECT_EQ(stats["anomalies"], 0u);
    EXPECT_EQ(stats["timing_violations"], 0u);
    EXPECT_EQ(stats["starts"], stats["i2c_transfers"]);
    EXPECT_EQ(stats["stops"], stats["i2c_transfers"]);
    EXPECT_GT(stats["restarts"], 0u);
    struct figure {
      const char* key;
      uint64_t min_ns;
    };
    const figure figures[] = {{"min_hd_sta_ns", 4000}, {"min_su_sta_ns", 4700},
                              {"min_su_sto_ns", 4000}, {"min_buf_ns", 4700},
                              {"min_low_ns", 4700},    {"min_high_ns", 4000}};
    for (const figure& f : figures) {
      EXPECT_GE(stats[f.key], f.min_ns) << f.key;
      std::printf("%s %llu (minimum %llu, margin %llu)\n", f.key,
                  static_cast<unsigned long long>(stats[f.key]),
                  static_cast<unsigned long long>(f.min_ns),
                  static_cast<unsigned long long>(stats[f.key] - std::min(stats[f.key], f.min_ns)));
    }
    std::printf("whole run: %llu I2C transfers, %llu USB writes, %llu USB reads\n",
                static_cast<unsigned long long>(stats["i2c_transfers"]),
                static_cast<unsigned long long>(stats["usb_writes"]),
                static_cast<unsigned long long>(stats["usb_reads"]));
  }
}

// The bridge's transfers take bus time (about 0.8 ms for a status read, more on a chip
// with slower pin commands), and the polls still keep their 50 ms cadence: the time of a
// status read does not lengthen the period, so each 3 s cycle of the sensor is seen at
// the same point of it and the results are read exactly 3 s apart.
TEST(EvalOverEmulatedBridge, PollsKeepTheirCadenceWhateverTheTransfersTake) {
  for (const char* pin_ns : {"500", "2000"}) {
    SCOPED_TRACE(pin_ns);
    const std::string csv = temp_path("cadence.csv");
    std::remove(csv.c_str());
    const program_run emu = run(KESTO_EVAL_EMU,
                                {{"KESTO_SIM_KEYS", "12"},
                                 {"KESTO_EMU_PIN_NS", pin_ns},
                                 {"KESTO_SIM_START", "2026-01-01T00:00:00Z"}},
                                {"--csv", csv});
    ASSERT_EQ(emu.exit_code, 0) << emu.err;
    std::vector<long> read_ms;  // each row's time of day, "...THH:MM:SS.mmmZ"
    for (const std::string& line : split_lines(read_file(csv))) {
      if (line.empty() || line[0] == '#' || line.rfind("time,", 0) == 0) continue;
      ASSERT_GE(line.size(), 24u) << line;
      const auto at = [&](std::size_t i, std::size_t n) { return std::stol(line.substr(i, n)); };
      read_ms.push_back(((at(11, 2) * 60 + at(14, 2)) * 60 + at(17, 2)) * 1000 + at(20, 3));
    }
    ASSERT_EQ(read_ms.size(), 12u);
    for (std::size_t i = 1; i < read_ms.size(); ++i)
      EXPECT_EQ(read_ms[i] - read_ms[i - 1], 3000) << "result " << i + 1;
    std::remove(csv.c_str());
  }
}

}  // namespace
