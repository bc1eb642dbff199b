#pragma once
#include "support/scoped_env.h"
