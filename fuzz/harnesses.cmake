# The harnesses, shared by the libFuzzer build (fuzz/) and the regression replay
# (tests/fuzz_regress/). Per harness: its sources and the libraries it exercises; a
# harness is skipped while the code it needs is not in the tree.
set(_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(KESTO_FUZZ_HARNESSES driver_bus eval_chain)

set(kesto_fuzz_driver_bus_sources ${_fuzz_dir}/driver_bus.cpp)
set(kesto_fuzz_driver_bus_libs kesto_driver)
set(kesto_fuzz_driver_bus_ready TRUE)

set(kesto_fuzz_eval_chain_sources ${_fuzz_dir}/eval_chain.cpp)
set(kesto_fuzz_eval_chain_libs kesto_algo kesto_app_params)
set(kesto_fuzz_eval_chain_ready TRUE)
