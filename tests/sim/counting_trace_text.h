#pragma once

#include <cstdint>

// How many texts the trace notation has built since the process started.
uint64_t trace_texts_built();
