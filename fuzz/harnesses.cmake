# The harnesses, shared by the libFuzzer build (fuzz/) and the regression replay
# (tests/fuzz_regress/). Per harness: its sources, include folders and the libraries
# it exercises; a harness is skipped while the code it needs is not in the tree.
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(_src ${PROJECT_SOURCE_DIR})
set(KESTO_FUZZ_HARNESSES driver_bus eval_chain replay_line sim_knobs bridge_reply)

set(kesto_fuzz_driver_bus_sources ${_fuzz_dir}/driver_bus.cpp)
set(kesto_fuzz_driver_bus_libs kesto_driver)
set(kesto_fuzz_driver_bus_ready TRUE)

set(kesto_fuzz_eval_chain_sources ${_fuzz_dir}/eval_chain.cpp)
set(kesto_fuzz_eval_chain_libs kesto_eval)
set(kesto_fuzz_eval_chain_ready TRUE)

# The line parser and number text of kesto-replay and the logs.
set(kesto_fuzz_replay_line_sources ${_fuzz_dir}/replay_line.cpp)
set(kesto_fuzz_replay_line_libs kesto_eval)
set(kesto_fuzz_replay_line_ready TRUE)

# The knob parser is pure (no environment, no files), so it is compiled in directly.
set(kesto_fuzz_sim_knobs_sources ${_fuzz_dir}/sim_knobs.cpp ${_src}/platform/sim/sim_knobs.cpp)
set(kesto_fuzz_sim_knobs_includes ${_src}/platform/sim ${_src}/common)
set(kesto_fuzz_sim_knobs_ready TRUE)

# The real bridge's engine behind a fuzzed USB link (the harness is its ftdi_system_bus).
set(kesto_fuzz_bridge_reply_sources ${_fuzz_dir}/bridge_reply.cpp $<TARGET_OBJECTS:kesto_ftdi_core>)
set(kesto_fuzz_bridge_reply_libs kesto_ftdi_api)
if(TARGET kesto_ftdi_core)
  set(kesto_fuzz_bridge_reply_ready TRUE)
endif()
