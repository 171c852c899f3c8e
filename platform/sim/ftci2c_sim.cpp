// The bridge library of kesto-eval-sim: every call goes to the simulated world.

#include "ftci2c.h"
#include "sim_world.h"

#define KESTO_FTCI2C_FN(name, result, ...)             \
  result name(KESTO_FTCI2C_PARAMS(__VA_ARGS__)) {      \
    return sim_##name(KESTO_FTCI2C_ARGS(__VA_ARGS__)); \
  }
#include "ftci2c_functions.h"
