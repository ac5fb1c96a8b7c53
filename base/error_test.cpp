/*
 * Checks that identity and typed details survive wrapping, and that a Result yields its value or
 * its error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kSentinel("the sentinel");

struct Detail {
  int code;
};

TEST(Error, SentinelIdentitySurvivesWrapping) {
  Error wrapped = Error::Wrap("outer: the sentinel", Error::Wrap("middle", kSentinel));
  EXPECT_TRUE(wrapped.Is(kSentinel));
  EXPECT_EQ(wrapped.message(), "outer: the sentinel");
  // Same text, different identity.
  EXPECT_FALSE(Error("the sentinel").Is(kSentinel));
  // A copy shares the sentinel's node and so its identity, unlike a new error built from equal
  // text.
  Error copy = kSentinel;
  EXPECT_TRUE(copy.Is(kSentinel));
}

TEST(Error, TypedDetailFoundThroughWraps) {
  Error e = Error::WithDetail("refused", Detail{7});
  ASSERT_NE(e.As<Detail>(), nullptr);
  EXPECT_EQ(e.As<Detail>()->code, 7);
  // The wrap has no detail of its own, so As goes on to the cause.
  EXPECT_EQ(Error::Wrap("x", e).As<Detail>()->code, 7);
  EXPECT_EQ(Error("plain").As<Detail>(), nullptr);
}

TEST(Error, ResultCarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Err("failed");
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().message(), "failed");
}

}  // namespace
}  // namespace base
