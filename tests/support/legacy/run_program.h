// The earlier name of the whole-run helpers, for the tests that still include it.
#pragma once

#include "support/child_process.h"
#include "support/files.h"

using program_options = child_options;
