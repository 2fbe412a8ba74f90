// SRS addresses: made, reversed, and refused when forged or too old.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "mailauth/srs.h"

namespace pelmar {
namespace {

// Forward and Reverse take the time as an argument, so a fixed moment makes each age exact and
// keeps the clock out of the results.
constexpr std::time_t kNow = 1767600000;
constexpr std::time_t kDay = 86400;

TEST(Srs, ForwardAndBack) {
  const TSrs srs("0123456789abcdef0123456789abcdef");
  const std::string address = srs.Forward("Alice=Smith@Sender.example", "office.test", kNow);
  ASSERT_EQ(address.rfind("SRS0=", 0), 0u) << address;
  // The domain is put ahead of the local part. A domain holds no "=", so the first "=" after it
  // ends it, and the one inside "Alice=Smith" survives the way back.
  EXPECT_NE(address.find("=Sender.example=Alice=Smith@office.test"), std::string::npos) << address;
  std::string upper = address;
  // toupper is undefined for negative values, hence the step through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // "SRS0=" is 5 characters and "aaaaaa" replaces the next 6, so the copy resumes at 11.
  // Everything after that is as made, and only the replaced characters can cause the refusal.
  const std::string forged = "SRS0=aaaaaa" + address.substr(11);
  const struct {
    std::string address;
    std::time_t at;
    std::optional<std::string> original;
  } cases[] = {
      {address, kNow, "Alice=Smith@Sender.example"},
      {address, kNow + kSrsMaxDays * kDay, "Alice=Smith@Sender.example"},
      {upper, kNow, "ALICE=SMITH@SENDER.EXAMPLE"},  // a host that folded the case
      {address, kNow + (kSrsMaxDays + 1) * kDay, std::nullopt},
      {forged, kNow, std::nullopt},
      {TSrs("another secret of 32 characters!").Forward("a@b.example", "o.test", kNow), kNow,
       std::nullopt},
      {"SRS0=abc@office.test", kNow, std::nullopt},
      {"alice@office.test", kNow, std::nullopt},
  };
  // The age limit is inclusive: kSrsMaxDays after kNow still reverses, one day more gives nullopt.
  for (const auto& c : cases) EXPECT_EQ(srs.Reverse(c.address, c.at), c.original) << c.address;
}

TEST(Srs, ForwardedAgain) {
  const TSrs first("0123456789abcdef0123456789abcdef"), second("a second secret, 32 characters..");
  const std::string srs0 = first.Forward("alice@sender.example", "a.test", kNow);
  const std::string srs1 = second.Forward(srs0, "b.test", kNow);
  ASSERT_EQ(srs1.rfind("SRS1=", 0), 0u) << srs1;
  // Forwarded once more: no longer than before.
  const std::string again = second.Forward(first.Forward(srs1, "a.test", kNow), "b.test", kNow);
  EXPECT_EQ(again.size(), srs1.size()) << again;
  // Each hop undoes only its own step: second turns SRS1 back into first's SRS0 address, and first
  // turns that into the sender.
  EXPECT_EQ(second.Reverse(srs1, kNow), srs0);
  EXPECT_EQ(first.Reverse(*second.Reverse(srs1, kNow), kNow), "alice@sender.example");
  EXPECT_EQ(first.Reverse(srs1, kNow), std::nullopt);
}

TEST(Srs, SecretMadeOnceAndKept) {
  const std::string path = ::testing::TempDir() + "srs-secret-test";
  // A file left by an earlier run would be loaded instead of made.
  std::remove(path.c_str());
  std::string error;
  const std::string made = LoadSrsSecret(path, error);
  ASSERT_EQ(made.size(), 64u) << error;
  EXPECT_EQ((std::filesystem::status(path).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(LoadSrsSecret(path, error), made);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace pelmar
