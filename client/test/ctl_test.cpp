// mvs5ctl's command line on its own.
#include <gtest/gtest.h>

#include "support/server_process.h"
