#pragma once
// ScopedEnv lives with the other test helpers; this name is kept for the files that still
// include it.
#include "support/test_support.h"
