// kesto-eval on a machine without the bridge: the device count, the error line, exit 2.

#include <gtest/gtest.h>

#include <string>

#include "support/child_process.h"

TEST(KestoEvalWithoutBridge, ReportsNoDeviceAndExitsTwo) {
  child_options opts;
  opts.timeout_s = 30;
  const program_run r = run_program(KESTO_EVAL, opts);
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.signal, 0);
  if (r.out.rfind("Dbg (Vimo): NumHiSpeedDevices = ", 0) == 0 &&
      r.out.rfind("Dbg (Vimo): NumHiSpeedDevices = 0\n", 0) != 0) {
    GTEST_SKIP() << "an FT2232H is attached: " << r.out;
  }
  EXPECT_EQ(r.out, "Dbg (Vimo): NumHiSpeedDevices = 0\n");
  EXPECT_EQ(r.err, "ERROR (Vimo): device not found\n");
  EXPECT_EQ(r.exit_code, 2);
}
