// The sandbox itself: a probe copy loaded by the core keeps the configuration
// the test gave it, and its calls are recorded.
#include <gtest/gtest.h>

#include "core/core.h"
#include "tests/support/plugin_sandbox.h"

namespace {

TEST(Sandbox, ProbeCopiesAreSeparateLibraries) {
  PluginSandbox box;
  Probe& a = box.AddProbe("a.so", Identity(0x1000));
  Probe& b = box.AddProbe("b.so", Identity(0x2000));
  EXPECT_NE(a.Path(), b.Path());
  EXPECT_EQ(a.Callback(), nullptr);  // no Load yet
}

}  // namespace
