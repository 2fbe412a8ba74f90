/*
 * Checks how $ placeholders in a text are replaced, first with every value set, then with none.
 */
#include "foundation/template.h"

#include <gtest/gtest.h>

namespace pelmar {
namespace {

TEST(ExpandTemplate, Placeholders) {
  // The values all differ, so a placeholder that took the wrong field would show.
  TTemplateValues v;
  v.Addr = "192.0.2.1";
  v.Date = "Mon, 5 Jan 2026 09:03:07 +0900";
  v.Host = "client.example";
  v.Id = "abc123";
  v.Product = "Pelmar";
  v.Server = "mail.example";
  v.To = "user@example";
  v.Version = "0.1.0";
  v.With = "ESMTPSA";
  // The text is read left to right, two characters to a placeholder: in "$$$" the first pair gives
  // "$" and the last one, with nothing after it, is dropped.
  struct {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"$s SMTP $p $v; $d", "mail.example SMTP Pelmar 0.1.0; Mon, 5 Jan 2026 09:03:07 +0900"},
      {"from $h ([$a]) by $s with SMTP id $i for <$t>; $d",
       "from client.example ([192.0.2.1]) by mail.example with SMTP id abc123 for <user@example>; "
       "Mon, 5 Jan 2026 09:03:07 +0900"},
      {"by $s with $w id $i", "by mail.example with ESMTPSA id abc123"},
      {"100$$", "100$"},
      {"a$xb", "ab"},   // unknown placeholder: both characters go
      {"$S$P", ""},     // upper case is no placeholder
      {"end$", "end"},  // a final '$' ends the text
      {"$$$", "$"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandTemplate(c.text, v), c.expanded) << c.text;
}

TEST(ExpandTemplate, EmptyValuesGiveNothing) {
  // The brackets are plain text and stay when the values between them are empty.
  EXPECT_EQ(ExpandTemplate("[$h]($a)", TTemplateValues{}), "[]()");
}

}  // namespace
}  // namespace pelmar
