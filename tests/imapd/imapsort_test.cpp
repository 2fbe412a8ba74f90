// The base subject SORT compares: leaders, trailers and wrappers removed.
#include <gtest/gtest.h>

#include "imapd/imapsort.h"

namespace pelmar {
namespace {

TEST(ImapSortTest, BaseSubjects) {
  // Removal repeats until nothing more comes off: "[Fwd: Re: Lunch]" loses its wrapper, then
  // "Re:". A lone "[team]" stays, as removing it would leave nothing, and encoded words are
  // decoded before the comparison.
  struct TCase {
    const char* Subject;
    const char* Base;
  } cases[] = {
      {"Lunch", "Lunch"},
      {"Re: Lunch", "Lunch"},
      {"RE:  re:Fwd: FW:\tLunch", "Lunch"},
      {"Re[2]: Lunch", "Lunch"},
      {"[team] Re: [team] Lunch (fwd) (FWD)  ", "Lunch"},
      {"[Fwd: Re: Lunch]", "Lunch"},
      {"[team]", "[team]"},
      {"Review: the plan", "Review: the plan"},
      {"Re: =?ISO-2022-JP?B?GyRCMnE1RCROO3FOQRsoQg==?=", "会議の資料"},
      {"Re:", ""},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(BaseSubject(c.Subject), c.Base) << c.Subject;
}

}  // namespace
}  // namespace pelmar
