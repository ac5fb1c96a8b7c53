// Whether the tests run where Wine stands in for Windows, for the few cases Wine cannot carry,
// and which build a unit test belongs to, for the few texts the platforms word differently.
#pragma once

#include <gtest/gtest.h>

namespace testsupport {

// True inside a Windows program that runs under Wine (a unit test .exe), and in a Linux test
// whose programs under test are started through Wine (CV_LAUNCHER=wine).
bool UnderWine();

// True in the Windows build's own test programs (under Wine or on Windows itself).
bool WindowsBuild();

}  // namespace testsupport

// For a case the Wine build cannot carry: skips it under Wine only, saying why.
#define CV_SKIP_UNDER_WINE(reason)                                                 \
  do {                                                                             \
    if (::testsupport::UnderWine()) GTEST_SKIP() << "under Wine: " << (reason);    \
  } while (0)
