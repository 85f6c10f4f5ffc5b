// The kernel test helpers now live in the test support library
// (tests/support/support.h); this header forwards to it so that tests
// including it keep working.
#ifndef ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H
#define ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H

#include "tests/support/support.h"

#endif  // ZEL_ENGINE_BASE_TESTS_KERNEL_FIXTURE_H
