// A program run with its memory bounded, for inputs that must not make it grow: under
// an address-space limit (ulimit -v), so that growth ends the run (std::bad_alloc)
// instead of taking the machine's memory. A sanitized build reserves terabytes of
// address space for its shadow and cannot start under a limit: there the run is
// unlimited and its peak resident size is checked against the same bound instead.
#pragma once

#include <sys/resource.h>

#include <string>

#include "support/child_process.h"
#include "support/sanitizers.h"

struct bounded_run {
  program_run run;
  bool within_bound = false;  // the peak resident size stayed below the bound
};

// Runs `program` with `opts`, its memory bounded to `kib` KiB.
inline bounded_run run_bounded(const std::string& program, child_options opts, long kib) {
  if (!built_with_sanitizers()) {
    opts.args.insert(
        opts.args.begin(),
        {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", program});
  }
  bounded_run r;
  r.run = run_program(built_with_sanitizers() ? program : "/bin/sh", opts);
  rusage used{};
  getrusage(RUSAGE_CHILDREN, &used);
  r.within_bound = used.ru_maxrss < kib;
  return r;
}
