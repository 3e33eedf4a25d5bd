#include <gtest/gtest.h>

#include "tls/session_cache.h"

namespace kavrik::tls {
namespace {

TEST(SessionCache, BoundedOldestFirstAfterTheExpired) {
  SessionCache cache(3);
  cache.put("a", "A", 100, 0);
  cache.put("b", "B", 50, 0);
  cache.put("c", "C", 100, 0);
  // Full: b has expired by now and goes, not the oldest.
  cache.put("d", "D", 100, 60);
  EXPECT_EQ(cache.size(), 3U);
  EXPECT_EQ(cache.get("b", 60), "");
  EXPECT_EQ(cache.get("a", 60), "A");
  // Full with none expired: the oldest goes.
  cache.put("e", "E", 100, 60);
  EXPECT_EQ(cache.get("a", 60), "");
  EXPECT_EQ(cache.get("c", 60), "C");
  EXPECT_EQ(cache.get("d", 60), "D");
  EXPECT_EQ(cache.get("e", 60), "E");
  EXPECT_EQ(cache.size(), 3U);
}

TEST(SessionCache, ExpiredRemovedAndReplaced) {
  SessionCache cache(10);
  cache.put("a", "A", 100, 0);
  EXPECT_EQ(cache.get("a", 99), "A");
  EXPECT_EQ(cache.get("a", 100), "");  // expired: dropped
  EXPECT_EQ(cache.size(), 0U);
  cache.put("b", "B", 100, 0);
  cache.put("b", "B2", 200, 0);  // the same id again replaces it
  EXPECT_EQ(cache.size(), 1U);
  EXPECT_EQ(cache.get("b", 150), "B2");
  cache.remove("b");
  cache.remove("none");
  EXPECT_EQ(cache.get("b", 150), "");
  EXPECT_EQ(cache.size(), 0U);
}

}  // namespace
}  // namespace kavrik::tls
