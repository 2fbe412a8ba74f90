#include "queue/duelist.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

TMList Entry(const std::string& base) { return TMList{base, {}}; }

std::string Base(const std::optional<TDueEntry>& entry) {
  return entry ? entry->Message.Base : "none";
}

// Entries go out once each: arrivals first, then in the order added, or by
// route for a connection that can carry them, whichever asks first.
TEST(TDueList, EachEntryOnceArrivalsFirstOrByRoute) {
  TDueList due;
  const char* routes[] = {"D a.test", "D b.test", "D a.test", "", "D a.test"};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(due.Add(Entry(std::to_string(i)), routes[i], 1));
  EXPECT_TRUE(due.Add(Entry("new"), "D a.test", 0, true));
  EXPECT_EQ(Base(due.Take()), "new");
  EXPECT_EQ(Base(due.Take()), "0");
  EXPECT_EQ(Base(due.TakeFor("D a.test")), "2");
  EXPECT_EQ(Base(due.Take()), "1");
  EXPECT_EQ(Base(due.TakeFor("D b.test")), "none");
  EXPECT_EQ(Base(due.TakeFor("")), "none");
  EXPECT_EQ(Base(due.Take()), "3");
  EXPECT_EQ(Base(due.Take()), "4");
  EXPECT_EQ(Base(due.TakeFor("D a.test")), "none");
  EXPECT_EQ(Base(due.Take()), "none");
}

// An entry waiting or being tried is not added again, nor one whose try
// ended while the queue was being listed; a pass counts its own entries.
TEST(TDueList, AnEntryIsInTheListOnce) {
  TDueList due;
  EXPECT_TRUE(due.Add(Entry("a"), "", 0, true));
  EXPECT_TRUE(due.Add(Entry("b"), "", 0, true));
  EXPECT_EQ(Base(due.Take()), "a");

  due.Listing(true);
  EXPECT_FALSE(due.Done("b"));               // an arrival: of no pass
  EXPECT_FALSE(due.Add(Entry("a"), "", 7));  // being tried
  EXPECT_FALSE(due.Add(Entry("b"), "", 7));  // tried while listing
  EXPECT_TRUE(due.Add(Entry("c"), "", 7));
  due.Listing(false);
  EXPECT_EQ(due.Left(7), 1u);
  EXPECT_EQ(Base(due.Take()), "c");
  EXPECT_FALSE(due.Done("a"));
  EXPECT_TRUE(due.Done("c"));
  EXPECT_EQ(due.Left(7), 0u);
  // Once its try has ended an entry may come again.
  EXPECT_TRUE(due.Add(Entry("a"), "", 8));
}

// Workers are hired for waiting entries up to the limit, and one that finds
// nothing more leaves, so the next entry gets a worker of its own.
TEST(TDueList, WorkersFollowTheWaitingEntries) {
  TDueList due;
  EXPECT_EQ(due.Hire(3), 0);
  for (const char* base : {"a", "b", "c", "d"}) due.Add(Entry(base), "", 1);
  EXPECT_EQ(due.Hire(3), 3);
  EXPECT_EQ(due.Hire(3), 0);
  for (const char* base : {"a", "b", "c"}) EXPECT_EQ(Base(due.TakeOrLeave(true)), base);
  EXPECT_EQ(Base(due.TakeOrLeave(false)), "none");  // the servers stop: one leaves
  EXPECT_EQ(Base(due.TakeOrLeave(true)), "d");
  EXPECT_EQ(Base(due.TakeOrLeave(true)), "none");
  EXPECT_EQ(Base(due.TakeOrLeave(true)), "none");
  EXPECT_EQ(due.Hire(3), 0);  // nothing waits
  due.Add(Entry("e"), "", 0, true);
  EXPECT_EQ(due.Hire(3), 1);
}

}  // namespace
}  // namespace pelmar
