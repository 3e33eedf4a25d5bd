// The accounting of a connection to an endpoint routed by server name: it counts for the route
// chosen once one is, and for the route it was accepted with when it ends before; and the route
// such an endpoint is served with, which carries its table of routes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/admission.h"
#include "engine/connection.h"
#include "engine/live.h"
#include "engine/tunnel.h"
#include "ops/metrics.h"

namespace kavrik::engine {
namespace {

// Routes built by hand, each with its own metrics, let the tests read the counters in shard 0
// directly. The first test takes a connection through acceptPending, routeTo in one case only, and
// end, then compares the counters of both routes. The second builds a front from three routes and
// checks its table, then the admission object given to all of them.
std::shared_ptr<Route> routeOf(int index, const std::string& name) {
  auto r = std::make_shared<Route>();
  r->index = index;
  r->name = name;
  r->metrics = std::make_shared<ops::TunnelMetrics>(index, name, 1);
  return r;
}

uint64_t ended(const Route& r, ops::EndReason why) {
  return r.metrics->shard(0).ended[static_cast<size_t>(why)].value();
}

TEST(RoutedConnection, CountsForTheRouteChosenOrElseTheOneItWasAcceptedWith) {
  const auto front = routeOf(0, "first");
  const auto chosen = routeOf(1, "second");
  LiveList registry;
  struct Case {
    const char* what;
    bool routed;
    ops::EndReason why;
    const Route* counted;
  };
  for (const Case& c : {Case{"routed", true, ops::EndReason::ClientEof, chosen.get()},
                        Case{"refused", false, ops::EndReason::RouteNoSni, front.get()}}) {
    SCOPED_TRACE(c.what);
    const Route* other = c.counted == front.get() ? chosen.get() : front.get();
    // Both cases use the same two routes, so accepted counts carry over: the refused case starts
    // with 1 already on the second route. Hence the comparison with values taken beforehand.
    const uint64_t acceptedBefore = c.counted->metrics->shard(0).accepted.value();
    const uint64_t otherAccepted = other->metrics->shard(0).accepted.value();
    {
      auto conn = std::make_shared<Connection>(front, registry, front->metrics->shard(0), "");
      conn->acceptPending();
      EXPECT_EQ(front->metrics->shard(0).active.value(), 1);
      if (c.routed) {
        // Moves the active count from one route to the other: front goes from 1 to 0, chosen from
        // 0 to 1.
        conn->routeTo(chosen, chosen->metrics->shard(0));
        EXPECT_EQ(front->metrics->shard(0).active.value(), 0);
        EXPECT_EQ(chosen->metrics->shard(0).active.value(), 1);
        EXPECT_EQ(&conn->route(), chosen.get());
      }
      conn->end(nullptr, c.why, "x");
    }
    EXPECT_EQ(c.counted->metrics->shard(0).accepted.value(), acceptedBefore + 1);
    EXPECT_EQ(other->metrics->shard(0).accepted.value(), otherAccepted);
    // Absolute values work here only because each case ends with a different reason; another case
    // reusing one would need a value taken before.
    EXPECT_EQ(ended(*c.counted, c.why), 1U);
    EXPECT_EQ(ended(*other, c.why), 0U);
    EXPECT_EQ(front->metrics->shard(0).active.value(), 0);
    EXPECT_EQ(chosen->metrics->shard(0).active.value(), 0);
  }
}

TEST(RoutedFront, IsTheFirstRouteCarryingTheTableThatSharesOneLimit) {
  std::vector<std::shared_ptr<Route>> routes{routeOf(3, "a"), routeOf(5, "default"),
                                             routeOf(7, "b")};
  // Name lists pair with routes by position, and the empty one makes "default" the fallback.
  const auto front = routedFront(routes, {{"a.test"}, {}, {"b.test", "*.b.test"}});
  ASSERT_TRUE(front->table);
  EXPECT_EQ(front->index, 3);
  EXPECT_EQ(front->metrics, routes[0]->metrics);
  EXPECT_EQ(front->table->routes, routes);
  // The result is a position in the table, not Route::index: "b" gives 2, not 7. Letter case and
  // the trailing dot don't prevent the wildcard match.
  EXPECT_EQ(front->table->matcher.choose("x.B.test.").route, 2U);
  EXPECT_EQ(front->table->matcher.choose("b.test").route, 2U);
  EXPECT_EQ(front->table->matcher.choose(std::nullopt).route, 1U);
  EXPECT_EQ(front->table->matcher.chooseNotTls().route, 1U);
  auto admission = std::make_shared<Admission>(4, std::vector<asio::io_context*>{});
  shareAdmission(*front, admission);
  EXPECT_EQ(front->admission, admission);
  for (const auto& r : routes) {
    EXPECT_EQ(r->admission, admission);
  }
}

}  // namespace
}  // namespace kavrik::engine
