// Tests that drive DORRA_FAIL_POINT or DORRA_CRASH_POINT need a build with
// VMN_TEST_HOOKS (the development install and CI turn it on); elsewhere they
// are reported as skipped, not failed and not silently passed.
#pragma once

#include <gtest/gtest.h>

#ifdef VMN_TEST_HOOKS
#define VMN_REQUIRE_TEST_HOOKS() static_cast<void>(0)
#else
#define VMN_REQUIRE_TEST_HOOKS() GTEST_SKIP() << "needs a build with -DVMN_TEST_HOOKS=ON"
#endif
