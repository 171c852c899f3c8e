// The fault sweep: a clean run of the simulated program (three reports, virtual time)
// is traced, and then every one of its bridge library calls is made to fail in a run
// of its own. What each run must show is worked out from the failing call's own trace
// line (its name, pin records and control bytes), never from the program's code:
//   open, power-on     the status's text on the error stream, exit with the status;
//                      nothing is switched off or closed
//   driver transfer    "Error N, exiting program!", then the shut-down (sensor off,
//                      close) and "Bye!", exit N; N is 3, or for a status-register
//                      read the status as the transport narrows it
//   power-off          the status's text, exit with the status; no close, no "Bye!"
//   close              the status's text, exit with the status; no "Bye!"
// A library status above 255 exits with 255; a status missing from the library's
// table prints "unknown status N". Each sweep writes a summary of what it saw to
// sweep-<label>.md in the build folder (docs/reliability.md holds the figures).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ftc_status.h"
#include "run_program.h"
#include "trace.h"

namespace {

// KESTO_SWEEP_PROGRAM points the sweep at another build of the program (a check of
// the sweep itself against a deliberately broken program, say).
std::string program() {
  const char* other = std::getenv("KESTO_SWEEP_PROGRAM");
  return other != nullptr && *other != '\0' ? other : KESTO_EVAL_SIM;
}
constexpr const char* kTimeLimit = "120";  // simulated seconds; a clean run takes about 13

struct sweep_case {
  const char* label;
  const char* suffix;  // appended to the call number in KESTO_SIM_FAIL
  uint32_t status;     // the status the failing call returns
};

void PrintTo(const sweep_case& c, std::ostream* os) { *os << "KESTO_SIM_FAIL=k" << c.suffix; }

struct run_result {
  program_run run;
  std::vector<trace_line> calls;  // library calls of the trace
  std::vector<trace_line> all;    // with the sleeps
};

run_result run_sim(const std::string& trace_name, const std::optional<std::string>& fail) {
  const std::string trace = temp_path(trace_name);
  std::remove(trace.c_str());
  program_options o;
  o.env = {{"KESTO_SIM_TIME", "virtual"},
           {"KESTO_SIM_KEYS", "3"},
           {"KESTO_SIM_TIME_LIMIT", kTimeLimit},
           {"KESTO_SIM_TRACE", trace}};
  if (fail) o.env["KESTO_SIM_FAIL"] = *fail;
  o.timeout_s = 60;  // a safety net only; a run takes milliseconds
  run_result r;
  r.run = run_program(program(), o);
  r.all = parse_trace(read_file(trace));
  r.calls = library_calls(r.all);
  std::remove(trace.c_str());
  return r;
}

// What the program must show when the call of this step fails with `status`.
struct expectation {
  int exit_code = 0;
  std::string err;                 // the whole error stream
  std::optional<int> error_shown;  // the number on the "Error N, exiting program!" line
  bool shut_down = false;          // sensor off, bridge closed, "Bye!"
};

std::string library_text(uint32_t status) {
  const char* text = ftc_status_text(status);
  return text != nullptr ? std::string(text) : "unknown status " + std::to_string(status);
}

// The transport hands the driver one byte of the status; a failure whose low byte is 0
// must still read as a failure there, and does so as 0xFF.
uint8_t narrowed(uint32_t status) {
  const auto low = static_cast<uint8_t>(status & 0xFF);
  return low == 0 ? 0xFF : low;
}

expectation expected_for(call_step step, const trace_line& call, uint32_t status) {
  expectation e;
  if (step == call_step::transfer) {
    uint8_t address_byte = 0;
    uint8_t reg = 0;
    const bool status_read =
        control_bytes(call, &address_byte, &reg) && address_byte == 0x65 && reg == 0x94;
    const uint8_t result = status_read ? narrowed(status) : 3;
    e.exit_code = result;
    e.error_shown = static_cast<int8_t>(result);
    e.shut_down = true;
    return e;
  }
  e.exit_code = status > 255 ? 255 : static_cast<int>(status);
  e.err = "ERROR (Vimo): " + library_text(status) + "\n";
  return e;
}

int count_of(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (auto p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A short description of what a run showed, for the summary table.
std::string outcome_of(const run_result& r, std::size_t k) {
  std::ostringstream o;
  if (r.run.timed_out) return "hung (killed by the safety net)";
  if (r.run.signal != 0) return "killed by signal " + std::to_string(r.run.signal);
  o << "exit " << r.run.exit_code;
  const auto e = r.run.out.find("Error ");
  if (e != std::string::npos)
    o << ", \"" << r.run.out.substr(e, r.run.out.find('\n', e) - e) << "\"";
  if (!r.run.err.empty()) o << ", stderr \"" << r.run.err.substr(0, r.run.err.find('\n')) << "\"";
  o << (ends_with(r.run.out, "Bye!\n") ? ", Bye" : ", no Bye");
  o << ", after the failure:";
  if (r.calls.size() <= k) o << " nothing";
  for (std::size_t i = k; i < r.calls.size(); ++i) {
    const auto& c = r.calls[i];
    o << " "
      << (is_idle_pin_update(c)                ? "idle-pins"
          : c.name == "I2C_GetErrorCodeString" ? "error-text"
                                               : c.name);
  }
  return o.str();
}

class FaultSweep : public testing::TestWithParam<sweep_case> {};

// Per step of the failing call: each outcome seen, with (runs, runs as the table gives).
using outcome_table = std::map<call_step, std::map<std::string, std::pair<int, int>>>;

// The summary's table, one row per step and outcome.
void write_outcomes(std::ostream& out, const outcome_table& seen) {
  out << "| step | calls | outcome seen | as the table gives |\n|---|---|---|---|\n";
  for (const auto& [step, outcomes] : seen) {
    for (const auto& [outcome, counts] : outcomes) {
      out << "| " << step_name(step) << " | " << counts.first << " | " << outcome << " | "
          << counts.second << " of " << counts.first << " |\n";
    }
  }
}

TEST_P(FaultSweep, EveryFailingCallEndsAsTheFailureTableSays) {
  const sweep_case& sc = GetParam();
  const run_result clean = run_sim("clean.trace", std::nullopt);
  ASSERT_FALSE(clean.run.timed_out);
  ASSERT_EQ(clean.run.signal, 0);
  ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
  ASSERT_EQ(count_of(clean.run.out, "\nMeasurement:\n"), 3);
  ASSERT_TRUE(ends_with(clean.run.out, "Bye!\n"));

  const std::vector<call_step> steps = classify(clean.calls);
  std::map<call_step, int> per_step;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    ASSERT_NE(steps[i], call_step::unknown)
        << "call " << i + 1 << " of the clean run: " << clean.calls[i].raw;
    ++per_step[steps[i]];
  }
  // The clean run itself goes through every step: set-up, two power-on updates,
  // transfers, one power-off update, the close's update and I2C_Close.
  ASSERT_EQ(per_step[call_step::power_on], 2);
  ASSERT_EQ(per_step[call_step::power_off], 1);
  ASSERT_EQ(per_step[call_step::close], 2);
  ASSERT_GT(per_step[call_step::transfer], 0);
  ASSERT_GT(per_step[call_step::open], 0);

  // step -> outcome -> (runs, runs as expected)
  outcome_table seen;
  int unexplained = 0;
  for (std::size_t k = 1; k <= clean.calls.size(); ++k) {
    const trace_line& call = clean.calls[k - 1];
    const call_step step = steps[k - 1];
    const expectation want = expected_for(step, call, sc.status);
    const run_result r = run_sim("fail.trace", std::to_string(k) + sc.suffix);
    const std::string where = "KESTO_SIM_FAIL=" + std::to_string(k) + sc.suffix + " (" +
                              step_name(step) + ": " + call.raw + ")";
    const int failures_before =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

    EXPECT_FALSE(r.run.timed_out) << where;
    EXPECT_EQ(r.run.signal, 0) << where;
    EXPECT_NE(r.run.exit_code, 124) << where << ": time limit reached\n" << r.run.err;

    // The run is the clean one up to the failing call, which fails with the status.
    bool same_prefix = r.calls.size() >= k;
    for (std::size_t i = 0; same_prefix && i + 1 < k; ++i)
      same_prefix = r.calls[i].raw == clean.calls[i].raw;
    EXPECT_TRUE(same_prefix) << where << ": the calls before the failing one differ";
    if (r.calls.size() >= k) {
      const trace_line& failed = r.calls[k - 1];
      EXPECT_EQ(failed.name + " " + failed.args, call.name + " " + call.args) << where;
      EXPECT_EQ(failed.status, std::to_string(sc.status)) << where;
    }

    EXPECT_EQ(r.run.exit_code, want.exit_code) << where;
    EXPECT_EQ(r.run.err, want.err) << where;
    if (want.error_shown) {
      const std::string line =
          "Error " + std::to_string(*want.error_shown) + ", exiting program!\n";
      EXPECT_EQ(count_of(r.run.out, line), 1) << where << "\n" << r.run.out;
      EXPECT_TRUE(
          ends_with(r.run.out, line + "Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n"))
          << where << "\n"
          << r.run.out;
    } else {
      EXPECT_EQ(count_of(r.run.out, "exiting program!"), 0) << where << "\n" << r.run.out;
    }
    // "Bye!" exactly when the shut-down ran and succeeded.
    EXPECT_EQ(count_of(r.run.out, "Bye!"), want.shut_down ? 1 : 0) << where << "\n" << r.run.out;

    // After the failing call: the shut-down's three calls, or only the error text.
    std::vector<trace_line> after(
        r.calls.begin() + static_cast<std::ptrdiff_t>(std::min(k, r.calls.size())), r.calls.end());
    if (want.shut_down && after.size() != 3) {
      ADD_FAILURE() << where << ": expected the shut-down's three calls; " << outcome_of(r, k);
    } else if (want.shut_down) {
      EXPECT_TRUE(is_idle_pin_update(after[0]) && after[0].status == "0")
          << where << ": " << after[0].raw;
      EXPECT_TRUE(is_idle_pin_update(after[1]) && after[1].status == "0")
          << where << ": " << after[1].raw;
      EXPECT_EQ(after[2].raw, "I2C_Close -> 0") << where;
      // The sensor stays off a full second before the close, and the trace ends with it.
      EXPECT_EQ(r.all[r.all.size() - 3].raw, "Sleep 1000") << where;
      EXPECT_EQ(r.all.back().raw, "I2C_Close -> 0") << where;
    } else if (after.size() != 1 || after[0].name != "I2C_GetErrorCodeString") {
      ADD_FAILURE() << where << ": expected only the error text's lookup; " << outcome_of(r, k);
    }

    const bool as_expected =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
        failures_before;
    auto& cell = seen[step][outcome_of(r, k)];
    ++cell.first;
    if (as_expected) ++cell.second;
    if (!as_expected) ++unexplained;
    if (unexplained > 10) FAIL() << "more than ten runs differ from the table; stopping";
  }

  std::ofstream summary(std::string(KESTO_SWEEP_OUT) + "/sweep-" + sc.label + ".md");
  summary << "Failing status " << sc.status << " (KESTO_SIM_FAIL=k" << sc.suffix << "), "
          << clean.calls.size() << " calls swept, " << unexplained << " unexplained\n\n";
  write_outcomes(summary, seen);
  EXPECT_EQ(unexplained, 0);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FaultSweep,
                         testing::Values(sweep_case{"default", "", 4},
                                         sweep_case{"above_255", ":261", 261},
                                         sweep_case{"low_byte_zero", ":256", 256}),
                         [](const testing::TestParamInfo<sweep_case>& p) {
                           return std::string(p.param.label);
                         });

#ifdef KESTO_EVAL_USBSWEEP
// The real bridge library in the MPSSE emulator: the k-th library call of a clean run
// meets a USB fault (its write fails, a read fails, its reply comes a byte short or a
// byte late). A fault the call reaches must turn into a non-zero status with a text,
// and the program must then end as the table gives for that call's step and status,
// the engine back in step for the shut-down. A call that makes no such USB operation,
// or whose late byte still arrives within its deadline, leaves the run clean.
struct usb_run {
  program_run run;
  std::vector<trace_line> calls;
  std::vector<bool> hit;  // per call: the fault reached it
};

usb_run run_usb(const std::optional<std::string>& fault) {
  const std::string trace = temp_path("usb.trace");
  std::remove(trace.c_str());
  program_options o;
  o.env = {{"KESTO_SIM_KEYS", "3"},
           {"KESTO_SIM_TIME_LIMIT", kTimeLimit},
           {"KESTO_SWEEP_USB_TRACE", trace}};
  if (fault) o.env["KESTO_SWEEP_USB_FAULT"] = *fault;
  o.timeout_s = 60;
  usb_run r;
  r.run = run_program(KESTO_EVAL_USBSWEEP, o);
  for (const trace_line& t : parse_trace(read_file(trace))) {
    if (t.raw == "USB fault") {
      if (!r.hit.empty()) r.hit.back() = true;
      continue;
    }
    r.calls.push_back(t);
    r.hit.push_back(false);
  }
  std::remove(trace.c_str());
  return r;
}

class UsbFaultSweep : public testing::TestWithParam<const char*> {};

TEST_P(UsbFaultSweep, EveryCallsUsbFaultEndsAsTheFailureTableSays) {
  const std::string mode = GetParam();
  const usb_run clean = run_usb(std::nullopt);
  ASSERT_EQ(clean.run.exit_code, 0) << clean.run.err;
  ASSERT_EQ(count_of(clean.run.out, "\nMeasurement:\n"), 3);
  const std::vector<call_step> steps = classify(clean.calls);

  outcome_table seen;
  int unexplained = 0;
  int reached = 0;
  for (std::size_t k = 1; k <= clean.calls.size(); ++k) {
    const trace_line& call = clean.calls[k - 1];
    const call_step step = steps[k - 1];
    ASSERT_NE(step, call_step::unknown) << call.raw;
    const usb_run r = run_usb(std::to_string(k) + ":" + mode);
    const std::string where =
        "call " + std::to_string(k) + " " + mode + " (" + step_name(step) + ": " + call.raw + ")";
    const int before =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

    EXPECT_FALSE(r.run.timed_out) << where;
    EXPECT_EQ(r.run.signal, 0) << where;
    EXPECT_NE(r.run.exit_code, 124) << where;
    bool same_prefix = r.calls.size() >= k;
    for (std::size_t i = 0; same_prefix && i + 1 < k; ++i)
      same_prefix = r.calls[i].raw == clean.calls[i].raw;
    EXPECT_TRUE(same_prefix) << where;

    std::string outcome;
    const bool hit = r.hit.size() >= k && r.hit[k - 1];
    // The open sends its sync probe again when an answer does not come whole.
    const bool probe_again = mode == "short" && call.name == "I2C_OpenHiSpeedDevice";
    const bool absorbed = hit && (mode == "late" || probe_again) && r.calls.size() >= k &&
                          r.calls[k - 1].status == "0";
    if (!hit || absorbed) {
      // No USB operation of that kind in this call, a late byte that still came within
      // the call's deadline, or a probe sent again: the run is the clean one.
      EXPECT_EQ(r.run.out, clean.run.out) << where;
      EXPECT_EQ(r.run.exit_code, 0) << where;
      EXPECT_EQ(r.run.err, "") << where;
      outcome = !absorbed     ? "not reached: clean run"
                : probe_again ? "reached, sync probe sent again: clean run"
                              : "reached, reply still in time: clean run";
    } else {
      ++reached;
      const trace_line& failed = r.calls[k - 1];
      const uint32_t status =
          static_cast<uint32_t>(std::strtoul(failed.status.c_str(), nullptr, 10));
      EXPECT_NE(status, 0u) << where << ": a USB fault reported as success";
      EXPECT_NE(ftc_status_text(status), nullptr)
          << where << ": status " << status << " has no text";
      const expectation want = expected_for(step, call, status);
      EXPECT_EQ(r.run.exit_code, want.exit_code) << where;
      EXPECT_EQ(r.run.err, want.err) << where;
      if (want.error_shown) {
        const std::string line =
            "Error " + std::to_string(*want.error_shown) + ", exiting program!\n";
        EXPECT_TRUE(ends_with(r.run.out,
                              line + "Dbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n"))
            << where << "\n"
            << r.run.out;
      }
      EXPECT_EQ(count_of(r.run.out, "Bye!"), want.shut_down ? 1 : 0) << where;
      const std::vector<trace_line> after(r.calls.begin() + static_cast<std::ptrdiff_t>(k),
                                          r.calls.end());
      if (want.shut_down) {
        const bool shut_down = after.size() == 3 && is_idle_pin_update(after[0]) &&
                               after[0].status == "0" && is_idle_pin_update(after[1]) &&
                               after[1].status == "0" && after[2].raw == "I2C_Close -> 0";
        EXPECT_TRUE(shut_down) << where << ": the shut-down after the fault did not run cleanly";
      } else {
        EXPECT_TRUE(after.size() == 1 && after[0].name == "I2C_GetErrorCodeString") << where;
      }
      std::ostringstream o;
      o << "status " << status << ", exit " << r.run.exit_code
        << (want.shut_down ? ", shut-down and Bye" : ", no Bye");
      outcome = o.str();
    }
    const bool ok =
        ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() ==
        before;
    auto& cell = seen[step][outcome];
    ++cell.first;
    if (ok)
      ++cell.second;
    else
      ++unexplained;
    if (unexplained > 10) FAIL() << "more than ten runs differ from the table; stopping";
  }
  EXPECT_GT(reached, 0);

  std::ofstream summary(std::string(KESTO_SWEEP_OUT) + "/usb-sweep-" + mode + ".md");
  summary << "USB fault \"" << mode << "\" in call k of " << clean.calls.size()
          << ", reported as a failure by " << reached << " calls, " << unexplained
          << " unexplained\n\n";
  write_outcomes(summary, seen);
  EXPECT_EQ(unexplained, 0);
}

INSTANTIATE_TEST_SUITE_P(Faults, UsbFaultSweep, testing::Values("write", "read", "short", "late"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param);
                         });
#endif

}  // namespace
