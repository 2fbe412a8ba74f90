#include "queue/downdestinations.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

constexpr double kFound = 1'800'000'000;

// Found down by pass 3: down for the rest of that pass however long it
// lasts, and for others (and outside any pass) only while the hold lasts.
TEST(TDownDestinations, DownForThePassAndAShortTimeAfter) {
  TDownDestinations down;
  EXPECT_TRUE(down.MarkDown("127.0.0.1:2527", "refused", kFound, 3));
  const double hold = TDownDestinations::kHoldSeconds;
  struct {
    double after;
    unsigned pass;
    bool down;
  } cases[] = {
      {0, 3, true},        {hold * 10, 3, true}, {1, 4, true},     {1, 0, true},
      {hold - 1, 0, true}, {hold, 0, false},     {hold, 4, false},
  };
  for (const auto& c : cases) {
    auto reason = down.Down("127.0.0.1:2527", kFound + c.after, c.pass);
    EXPECT_EQ(reason.has_value(), c.down) << c.after << " s, pass " << c.pass;
    if (reason) {
      EXPECT_EQ(*reason, "refused");
    }
  }
  EXPECT_FALSE(down.Down("other.test", kFound, 3));
}

// Marked again while known down: not news (logged once); after a
// connection, or a pass asked for by hand, it is forgotten.
TEST(TDownDestinations, MarkedOnceUntilUpOrCleared) {
  TDownDestinations down;
  EXPECT_TRUE(down.MarkDown("a.test", "refused", kFound, 1));
  EXPECT_FALSE(down.MarkDown("a.test", "refused", kFound + 1, 1));
  down.Up("a.test");
  EXPECT_FALSE(down.Down("a.test", kFound + 1, 1));
  EXPECT_TRUE(down.MarkDown("a.test", "timed out", kFound + 2, 1));
  EXPECT_TRUE(down.MarkDown("b.test", "refused", kFound + 2, 1));
  down.Clear();
  EXPECT_FALSE(down.Down("a.test", kFound + 2, 1));
  EXPECT_FALSE(down.Down("b.test", kFound + 2, 1));
}

// Many destinations from a hostile queue never grow the table without
// bound; those still held stay as long as there is room.
TEST(TDownDestinations, KeepsAtMostItsBound) {
  TDownDestinations down;
  const size_t bound = TDownDestinations::kMaxEntries;
  for (size_t i = 0; i < bound; ++i) down.MarkDown("old" + std::to_string(i), "refused", kFound, 1);
  const double later = kFound + TDownDestinations::kHoldSeconds;
  down.MarkDown("new", "refused", later, 2);  // the old ones' hold has ended
  EXPECT_TRUE(down.Down("new", later, 2));
  for (size_t i = 0; i < bound; ++i) down.MarkDown("x" + std::to_string(i), "refused", later, 2);
  EXPECT_LE(down.Size(), bound);
}

}  // namespace
}  // namespace pelmar
