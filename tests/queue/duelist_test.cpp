#include "queue/duelist.h"

#include <gtest/gtest.h>

#include "store/mailbox.h"

namespace pelmar {
namespace {

// Entries go out once each: in order by Next, by route for a connection that
// can carry them, whichever asks first.
TEST(TDueList, EachEntryOnceInOrderOrByRoute) {
  std::vector<TMList> messages(5);
  TDueList pool;
  const char* routes[] = {"D a.test", "D b.test", "D a.test", "", "D a.test"};
  for (int i = 0; i < 5; ++i) pool.Add(&messages[i], routes[i]);
  EXPECT_EQ(pool.Next(), &messages[0]);
  EXPECT_EQ(pool.NextFor("D a.test"), &messages[2]);
  EXPECT_EQ(pool.Next(), &messages[1]);
  EXPECT_EQ(pool.NextFor("D b.test"), nullptr);
  EXPECT_EQ(pool.NextFor(""), nullptr);
  EXPECT_EQ(pool.Next(), &messages[3]);
  EXPECT_EQ(pool.Next(), &messages[4]);
  EXPECT_EQ(pool.NextFor("D a.test"), nullptr);
  EXPECT_EQ(pool.Next(), nullptr);
}

}  // namespace
}  // namespace pelmar
