#include "server/io/lifetime.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace server {
namespace {

struct Thing : Held<Thing> {
  explicit Thing(int& deleted) : deleted_(deleted) {}
  ~Thing() { ++deleted_; }
  int& deleted_;
};

TEST(Lifetime, TheLastHoldDeletesAClosedConnection) {
  int deleted = 0;
  Hold<Thing> first = Hold<Thing>::make(deleted);
  Thing* raw = std::move(Hold<Thing>(*first)).release();  // a request in flight
  std::vector<Hold<Thing>> list;
  list.emplace_back(*first);  // a place on a list
  EXPECT_EQ(first->holds(), 3);

  first->close();
  first.reset();
  list.clear();
  EXPECT_EQ(deleted, 0) << "the request in flight still holds it";
  EXPECT_EQ(raw->holds(), 1);
  Hold<Thing>::adopt(raw);  // its last completion, handled and let go
  EXPECT_EQ(deleted, 1);
}

TEST(Lifetime, AMovedHoldHoldsNothing) {
  int deleted = 0;
  Hold<Thing> a = Hold<Thing>::make(deleted);
  Hold<Thing> b = std::move(a);
  EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): what a moved Hold is, is the point
  EXPECT_EQ(b->holds(), 1);
  b->close();
  b = Hold<Thing>::make(deleted);  // assigning lets go of the old one
  EXPECT_EQ(deleted, 1);
  b->close();
}

TEST(LifetimeDeathTest, AConnectionNothingHoldsMustHaveClosed) {
  if (!base::kChecked) GTEST_SKIP() << "the checks are compiled out of this build";
  EXPECT_DEATH(
      {
        int deleted = 0;
        Hold<Thing> only = Hold<Thing>::make(deleted);
        only.reset();  // open, and nothing holds it: it could never be served again
      },
      "check failed: h.closed_");
}

}  // namespace
}  // namespace server
