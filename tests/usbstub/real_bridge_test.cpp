// The real kesto-eval, linked to Debian's libftdi1, over the libusb stand-in: FT2232H
// chips at the USB level with the MPSSE emulator and the simulated sensor behind them.
// What the user sees must be what kesto-eval-sim shows for the same scenario; the
// failures of a real machine (no chip, no permission, a chip in use, an unplug) must each
// end with their own status and message. The stand-in's log shows what reached each chip.
// These runs take real time: a report every 3 seconds.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/files.h"
#include "support/text.h"

namespace {

using env_map = std::map<std::string, std::optional<std::string>>;

const char* const kAllChannels = "Dual RS232-HS A,Dual RS232-HS B";
const std::string kBanner = "Evaluate measurements in a loop. Press any key to quit.\n";
const std::string kDiscoveryOne =
    "Dbg (Vimo): NumHiSpeedDevices = 2\n"
    "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1\n"
    "Dbg (Vimo): found matching device.\n";

// The stand-in in the real libusb's place, and every one of its knobs set here, so that
// none comes from the environment the tests run in.
child_options over_stub(env_map knobs, std::vector<std::string> args) {
  std::string library_path = KESTO_USB_STUB_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0') {
    library_path += std::string(":") + old;
  }
  child_options opts;
  opts.env = {{"LD_LIBRARY_PATH", library_path},    {"LD_PRELOAD", std::nullopt},
              {"KESTO_USB_CHIPS", std::nullopt},    {"KESTO_USB_DENIED", std::nullopt},
              {"KESTO_USB_CLAIMED", std::nullopt},  {"KESTO_USB_UNPLUG_AFTER", std::nullopt},
              {"KESTO_USB_LOCK_DIR", std::nullopt}, {"KESTO_USB_LOG", std::nullopt}};
  for (auto& [k, v] : knobs) opts.env[k] = v;
  opts.args = std::move(args);
  opts.timeout_s = 60;
  return opts;
}

program_run run_real(env_map knobs, std::vector<std::string> args) {
  program_run r = run_program(KESTO_EVAL, over_stub(std::move(knobs), std::move(args)));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  return r;
}

// The same scenario on the simulator, in virtual time: an FT2232H lists both channels.
program_run run_sim(env_map knobs, std::vector<std::string> args) {
  knobs.emplace("KESTO_SIM_TIME", "virtual");
  knobs.emplace("KESTO_SIM_DEVICES", kAllChannels);
  knobs.emplace("KESTO_SIM_TIME_LIMIT", "600");
  child_options opts;
  opts.env = std::move(knobs);
  opts.args = std::move(args);
  opts.timeout_s = 60;
  program_run r = run_program(KESTO_EVAL_SIM, opts);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  return r;
}

std::string from(const std::string& text, const std::string& marker) {
  const std::size_t at = text.find(marker);
  return at == std::string::npos ? std::string() : text.substr(at);
}

// The stand-in's log lines about one chip ("2-1"), or about one of its channels
// ("2-1 A"): the word after the operation names the chip.
std::vector<std::string> about(const std::vector<std::string>& log, const std::string& chip) {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    const std::size_t sp = line.find(' ');
    if (sp != std::string::npos && line.compare(sp + 1, chip.size() + 1, chip + " ") == 0) {
      out.push_back(line);
    } else if (sp != std::string::npos && line.substr(sp + 1) == chip) {
      out.push_back(line);
    }
  }
  return out;
}

std::size_t starting(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& l : lines) n += l.rfind(prefix, 0) == 0 ? 1u : 0u;
  return n;
}

// Nothing but descriptor reads reached the chip: no claim held, no request, no transfer.
void expect_untouched(const std::vector<std::string>& log, const std::string& chip) {
  for (const std::string& line : about(log, chip)) {
    EXPECT_TRUE(line.rfind("open ", 0) == 0 || line.rfind("close ", 0) == 0 ||
                line == "claim " + chip + " 0 -> busy")
        << line;
  }
}

// The channel the program ran on: its serial driver detached and the interface claimed
// and released, in MPSSE mode, and an emulated bus on which every rule held.
void expect_clean_run(const std::vector<std::string>& log, const std::string& chip) {
  const std::vector<std::string> lines = about(log, chip);
  EXPECT_EQ(starting(lines, "detach " + chip + " 0"), 1u);
  EXPECT_EQ(starting(lines, "claim " + chip + " 0"), 1u);
  EXPECT_EQ(starting(lines, "release " + chip + " 0"), 1u);
  EXPECT_GE(starting(lines, "control " + chip + " A bitmode 0x02"), 1u);
  EXPECT_EQ(starting(lines, "open " + chip), starting(lines, "close " + chip));
  // Channel B stays with the kernel's serial driver and is never used.
  EXPECT_EQ(about(log, chip + " B").size(), 0u);
  EXPECT_EQ(starting(lines, "detach " + chip + " 1") + starting(lines, "claim " + chip + " 1"), 0u);
  EXPECT_EQ(starting(log, "anomaly"), 0u);
  EXPECT_EQ(starting(log, "violation"), 0u);
  ASSERT_EQ(starting(lines, "summary " + chip + " A "), 1u);
  for (const std::string& l : lines) {
    if (l.rfind("summary", 0) != 0) continue;
    EXPECT_NE(l.find(" contention=0 violations=0 anomalies=0 unpowered_drives=0 "),
              std::string::npos)
        << l;
    EXPECT_EQ(l.find(" transfers=0 "), std::string::npos) << l;
  }
}

TEST(RealLibftdi, ScenariosShowWhatTheSimulatorShows) {
  const std::string rmox = temp_path("rmox");
  write_file(rmox, "80000\n123000\n");
  const struct {
    const char* what;
    env_map knobs;
    std::vector<std::string> args;
    int exit_code;
    std::size_t reports;
  } rows[] = {
      {"two reports of a resistance file", {{"KESTO_SIM_RMOX", rmox}}, {"--count", "2"}, 0, 2},
      {"an unsupported product", {{"KESTO_SIM_PRODUCT_ID", "0x2311"}}, {"--count", "1"}, 4, 0},
      {"an unprogrammed chip, without a serial number",
       {{"KESTO_USB_CHIPS", "2-1="},
        {"KESTO_SIM_BUSY_READS", "2"},
        {"KESTO_SIM_PRODUCT_ID", "0x2311"}},
       {"--count", "1"},
       4,
       0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string log = temp_path("usb.log");
    env_map knobs = r.knobs;
    knobs["KESTO_USB_LOG"] = log;
    const program_run real = run_real(knobs, r.args);
    knobs.erase("KESTO_USB_LOG");
    knobs.erase("KESTO_USB_CHIPS");
    const program_run sim = run_sim(knobs, r.args);
    EXPECT_EQ(real.out, sim.out);
    EXPECT_EQ(real.err, sim.err);
    EXPECT_EQ(real.exit_code, sim.exit_code);
    EXPECT_EQ(real.exit_code, r.exit_code);
    EXPECT_EQ(count_of(real.out, "\nMeasurement:\n"), r.reports);
    EXPECT_TRUE(real.out.starts_with(kDiscoveryOne)) << real.out;
    EXPECT_TRUE(real.out.ends_with("Dbg (Vimo): Device closed.\nBye!\n")) << real.out;
    expect_clean_run(read_lines(log), "2-1");
    std::remove(log.c_str());
  }
  std::remove(rmox.c_str());
}

TEST(RealLibftdi, FailuresEndWithTheirOwnStatusAndMessage) {
  const struct {
    const char* what;
    env_map knobs;
    std::string out;
    std::string err;
    int exit_code;
    const char* log_line;  // what the chip saw, when there is one
  } rows[] = {
      {"no device",
       {{"KESTO_USB_CHIPS", ""}},
       "Dbg (Vimo): NumHiSpeedDevices = 0\n",
       "ERROR (Vimo): device not found\n",
       2,
       nullptr},
      {"permission denied",
       {{"KESTO_USB_DENIED", "2-1"}},
       "Dbg (Vimo): NumHiSpeedDevices = 2\n",
       "ERROR (Vimo): no permission to open the USB device (is the udev rule installed?)\n",
       103,
       "open 2-1 -> access denied"},
      {"claimed by another process",
       {{"KESTO_USB_CLAIMED", "2-1"}},
       kDiscoveryOne,
       "ERROR (Vimo): device in use\n",
       27,
       "claim 2-1 0 -> busy"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const std::string log = temp_path("usb.log");
    env_map knobs = r.knobs;
    knobs["KESTO_USB_LOG"] = log;
    const program_run real = run_real(knobs, {"--count", "1"});
    EXPECT_EQ(real.out, r.out);
    EXPECT_EQ(real.err, r.err);
    EXPECT_EQ(real.exit_code, r.exit_code);
    const std::vector<std::string> lines = read_lines(log);
    if (r.log_line != nullptr) {
      EXPECT_GE(starting(lines, r.log_line), 1u);
    }
    expect_untouched(lines, "2-1");
    std::remove(log.c_str());
  }
}

// The chip vanishes while the program waits for the first result: the failed read ends
// the measurement, the shut-down cannot reach the bridge any more, and the program says
// so and exits with the library's status.
TEST(RealLibftdi, UnplugMidRun) {
  const std::string log = temp_path("usb.log");
  const program_run real =
      run_real({{"KESTO_USB_UNPLUG_AFTER", "50"}, {"KESTO_USB_LOG", log}}, {"--count", "3"});
  const program_run sim = run_sim({}, {"--count", "3"});
  EXPECT_EQ(real.err, "ERROR (Vimo): device disconnected\n");
  EXPECT_EQ(real.exit_code, 100);
  const std::string failed = "Error 100, exiting program!\n";
  ASSERT_TRUE(real.out.ends_with(failed)) << real.out;
  // Up to the failure, what the simulator shows (however far the run got).
  const std::string before = real.out.substr(0, real.out.size() - failed.size());
  EXPECT_NE(before.find(kBanner), std::string::npos) << real.out;
  EXPECT_EQ(sim.out.substr(0, before.size()), before);
  const std::vector<std::string> lines = read_lines(log);
  std::size_t unplug = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "unplug 2-1") unplug = i;
  }
  ASSERT_LT(unplug, lines.size());
  // After it, nothing more is sent; the handle is still closed.
  for (std::size_t i = unplug + 1; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].rfind("write", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].rfind("control", 0), 0u) << lines[i];
  }
  EXPECT_EQ(lines.back(), "close 2-1");
}

// A transfer that fails while the chip stays attached is not an unplug: the engine gets
// back in step, the measurement ends with the bus error, and the sensor is powered off
// and the bridge closed in order.
TEST(RealLibftdi, FailedTransferMidRunEndsInOrder) {
  const std::string log = temp_path("usb.log");
  const program_run real =
      run_real({{"KESTO_USB_FAIL_WRITE", "50"}, {"KESTO_USB_LOG", log}}, {"--count", "3"});
  const program_run sim = run_sim({}, {"--count", "3"});
  EXPECT_EQ(real.err, "");
  EXPECT_EQ(real.exit_code, 4);
  const std::string ending =
      "Error 4, exiting program!\nDbg (Vimo): Power off.\nDbg (Vimo): Device closed.\nBye!\n";
  ASSERT_TRUE(real.out.ends_with(ending)) << real.out;
  const std::string before = real.out.substr(0, real.out.size() - ending.size());
  EXPECT_NE(before.find(kBanner), std::string::npos) << real.out;
  EXPECT_EQ(sim.out.substr(0, before.size()), before);
  const std::vector<std::string> lines = read_lines(log);
  std::size_t failed = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].ends_with(" -> i/o error")) failed = i;
  }
  ASSERT_LT(failed, lines.size());
  // Both queues emptied and the chip used again afterwards (the sync, the power-off).
  std::vector<std::string> after(lines.begin() + static_cast<std::ptrdiff_t>(failed) + 1,
                                 lines.end());
  EXPECT_GE(starting(after, "control 2-1 A purge-in"), 1u);
  EXPECT_GE(starting(after, "write 2-1 A"), 2u);
  expect_clean_run(lines, "2-1");
}

// Two boards on one machine, one run on each at the same time, each chosen by location:
// each run opens its own chip and leaves the other alone.
TEST(RealLibftdi, TwoBoardsEachChosenByLocation) {
  const std::string locks = temp_path("locks");
  ASSERT_EQ(std::system(("mkdir -p " + locks).c_str()), 0);
  const std::string sim_rest = from(run_sim({}, {"--count", "1"}).out, "Dbg (Vimo): ClockFreq=");
  ASSERT_FALSE(sim_rest.empty());
  const struct {
    const char* location;
    const char* chip;
    const char* other;
    std::string discovery;
  } boards[] = {
      {"529", "2-1", "2-2",
       "Dbg (Vimo): NumHiSpeedDevices = 4\n"
       "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1\n"
       "Dbg (Vimo): found matching device.\n"},
      {"0x221", "2-2", "2-1",
       "Dbg (Vimo): NumHiSpeedDevices = 4\n"
       "Dbg (Vimo): DevIdx=0, DevName=Dual RS232-HS A, LocID=529, Channel=A, HiSpeedDeviceType=1\n"
       "Dbg (Vimo): DevIdx=1, DevName=Dual RS232-HS B, LocID=530, Channel=B, HiSpeedDeviceType=1\n"
       "Dbg (Vimo): DevIdx=2, DevName=Dual RS232-HS A, LocID=545, Channel=A, HiSpeedDeviceType=1\n"
       "Dbg (Vimo): found matching device.\n"},
  };
  std::vector<std::unique_ptr<child_process>> runs;
  std::vector<std::string> logs;
  for (const auto& b : boards) {
    logs.push_back(temp_path(std::string("usb-") + b.chip + ".log"));
    runs.push_back(std::make_unique<child_process>(
        KESTO_EVAL, over_stub({{"KESTO_USB_CHIPS", "2-1,2-2"},
                               {"KESTO_USB_LOCK_DIR", locks},
                               {"KESTO_USB_LOG", logs.back()}},
                              {"--location", b.location, "--count", "1"})));
  }
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(boards[i].chip);
    const child_end end = runs[i]->wait_end();
    ASSERT_TRUE(end.exited) << describe(end);
    EXPECT_EQ(end.code, 0) << runs[i]->error_output();
    EXPECT_EQ(runs[i]->output(), boards[i].discovery + sim_rest);
    EXPECT_EQ(runs[i]->error_output(), "");
    const std::vector<std::string> lines = read_lines(logs[i]);
    expect_clean_run(lines, boards[i].chip);
    expect_untouched(lines, boards[i].other);
  }
}

// Bus and port numbers beyond a hex digit, or a deep hub chain, must not make two boards
// share a location: each of these places gets its own, and each can be chosen.
TEST(RealLibftdi, EveryPlaceOnTheBusHasItsOwnLocation) {
  const std::vector<std::string> chips = {
      "2-1", "2-17", "1-2.1", "18-1", "3-1.2.3.4.5.6.7", "3-1.2.3.4.5.6"};
  std::string chip_list;
  for (const std::string& c : chips) chip_list += (chip_list.empty() ? "" : ",") + c;
  const program_run list = run_real({{"KESTO_USB_CHIPS", chip_list}}, {"--list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  const std::vector<std::string> lines = split_lines(list.out);
  ASSERT_EQ(lines.size(), 1 + 2 * chips.size()) << list.out;
  std::vector<std::string> locations;  // channel A of each chip, in the order listed
  for (std::size_t i = 0; i < chips.size(); ++i) {
    const std::string prefix = std::to_string(2 * i) + " \"Dual RS232-HS A\" ";
    const std::string& line = lines[1 + 2 * i];
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    locations.push_back(line.substr(prefix.size(), line.find(' ', prefix.size()) - prefix.size()));
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(locations[j], locations[i]) << line;
  }
  // Places whose numbers fit keep the hex-digit form.
  EXPECT_EQ(locations[0], "529");        // 0x211
  EXPECT_EQ(locations[2], "4625");       // 0x1211
  EXPECT_EQ(locations[5], "824395105");  // 0x31234561, six ports deep
  for (const std::size_t i : {std::size_t{1}, std::size_t{3}, std::size_t{4}}) {
    SCOPED_TRACE(chips[i]);
    const std::string log = temp_path("usb-" + chips[i] + ".log");
    const program_run run = run_real({{"KESTO_USB_CHIPS", chip_list},
                                      {"KESTO_USB_LOG", log},
                                      {"KESTO_SIM_PRODUCT_ID", "0x2311"}},
                                     {"--location", locations[i]});
    EXPECT_EQ(run.exit_code, 4) << run.err;  // the sensor behind that chip answered
    const std::vector<std::string> seen = read_lines(log);
    expect_clean_run(seen, chips[i]);
    for (const std::string& other : chips) {
      if (other != chips[i]) expect_untouched(seen, other);
    }
  }
}

// A second run on a board another run is using: "device in use" with its own status, and
// the first run goes on undisturbed.
TEST(RealLibftdi, SecondRunOnABoardInUse) {
  const std::string locks = temp_path("locks");
  ASSERT_EQ(std::system(("mkdir -p " + locks).c_str()), 0);
  const std::string first_log = temp_path("first.log");
  const std::string second_log = temp_path("second.log");
  child_process first(
      KESTO_EVAL,
      over_stub({{"KESTO_USB_LOCK_DIR", locks}, {"KESTO_USB_LOG", first_log}}, {"--count", "2"}));
  // Two reports keep the first run going for seconds after its banner, well past the
  // second run's attempt.
  ASSERT_TRUE(first.wait_for_output(kBanner)) << first.output() << first.error_output();
  const program_run second =
      run_real({{"KESTO_USB_LOCK_DIR", locks}, {"KESTO_USB_LOG", second_log}}, {"--count", "1"});
  EXPECT_EQ(second.out, kDiscoveryOne);
  EXPECT_EQ(second.err, "ERROR (Vimo): device in use\n");
  EXPECT_EQ(second.exit_code, 27);
  const std::vector<std::string> lines = read_lines(second_log);
  EXPECT_EQ(starting(lines, "claim 2-1 0 -> busy"), 1u);
  expect_untouched(lines, "2-1");

  const child_end end = first.wait_end();
  ASSERT_TRUE(end.exited) << describe(end);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(first.output(), run_sim({}, {"--count", "2"}).out);
  expect_clean_run(read_lines(first_log), "2-1");
}

}  // namespace
