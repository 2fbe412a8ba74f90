// DKIM canonicalisation, verification and signing, on the published
// examples (RFC 6376 section 3.4.6, RFC 8463 appendix A) and on messages
// signed here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "mailauth/dkimcanon.h"
#include "mailauth/dkimcrypto.h"
#include "mailauth/dkimsign.h"
#include "mailauth/dkimverify.h"

namespace pelmar {
namespace {

// Answers TXT questions from a table by exact name, letter case included. Any other name or record
// type gets kNoName, which is a definite answer and not a failed lookup.
class TTableDns : public TAuthDns {
 public:
  std::map<std::string, std::vector<std::string>> Txt;
  TAuthDnsAnswer Ask(const std::string& name, TType type) override {
    TAuthDnsAnswer out;
    // Set explicitly because a default-made answer counts as a temporary failure, as
    // KeyLookupFailureIsTemporary relies on.
    out.Status = TAuthDnsStatus::kNoName;
    auto it = Txt.find(name);
    if (type == TType::kTxt && it != Txt.end()) {
      out.Status = TAuthDnsStatus::kFound;
      out.Records = it->second;
    }
    return out;
  }
};

// Binary mode keeps the CR LF bytes that the signatures cover. A file that can't be opened gives
// an empty string, so the mistake shows up in the checks on the results.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Follows the order the verifier needs: the whole header first, then the body in pieces, then
// Finish with the key lookup and the clock. The default time is later than the t=1518460054 of the
// published message. The last piece may be shorter: a body of 16 bytes goes in as 7, 7 and 2.
std::vector<TDkimResult> VerifyMessage(const std::string& message, TAuthDns& dns,
                                       std::time_t now = 1600000000) {
  const size_t body = SplitHeader(message).BodyOffset;
  TDkimVerifier verifier(message.substr(0, body));
  // Odd piece sizes: a CR LF split between pieces must still end its line.
  for (size_t at = body; at < message.size(); at += 7)
    verifier.Body(std::string_view(message).substr(at, 7));
  return verifier.Finish(dns, now);
}

// Finish is part of the result: whether empty lines are trailing ones, and whether the last line
// lacks its CR LF, is known only once the text has ended.
std::string Body(TCanon canon, std::string_view text) {
  std::string out;
  TBodyCanon body(canon, [&out](std::string_view piece) { out += piece; });
  body.Feed(text);
  body.Finish();
  return out;
}

// RFC 6376 section 3.4.6.
TEST(DkimCanon, PublishedExample) {
  // Field b is folded. Relaxed form lowers the name, drops the blanks around the colon and at the
  // end, and turns the TAB, CR LF, TAB between Y and Z into one space. In the body both forms drop
  // the empty lines at the end, but only the relaxed one shrinks "D \t E" to "D E"; its leading
  // blank before C stays.
  const std::string a = "A: X\r\n", b = "B : Y\t\r\n\tZ  \r\n";
  EXPECT_EQ(CanonHeader(a, TCanon::kRelaxed), "a:X\r\n");
  EXPECT_EQ(CanonHeader(b, TCanon::kRelaxed), "b:Y Z\r\n");
  EXPECT_EQ(CanonHeader(b, TCanon::kSimple), b);
  const std::string body = " C \r\nD \t E\r\n\r\n\r\n";
  EXPECT_EQ(Body(TCanon::kRelaxed, body), " C\r\nD E\r\n");
  EXPECT_EQ(Body(TCanon::kSimple, body), " C \r\nD \t E\r\n");
}

// An empty body is one CR LF in simple form and nothing in relaxed form. Relaxed lines that hold
// only blanks become empty first and are then dropped as trailing lines. An empty line between
// text stays, and a lone CR or LF does not end a line.
TEST(DkimCanon, BodyEdges) {
  struct {
    TCanon canon;
    std::string in, out;
  } cases[] = {
      {TCanon::kSimple, "", "\r\n"},
      {TCanon::kRelaxed, "", ""},
      {TCanon::kSimple, "\r\n\r\n", "\r\n"},
      {TCanon::kRelaxed, " \r\n\t\r\n", ""},
      {TCanon::kRelaxed, "no end", "no end\r\n"},
      {TCanon::kSimple, "a\rb\nc\r\n", "a\rb\nc\r\n"},
      {TCanon::kRelaxed, "x\r\n\r\ny  \r\n\r\n", "x\r\n\r\ny\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Body(c.canon, c.in), c.out) << c.in;
}

class Rfc8463 : public ::testing::Test {
 protected:
  void SetUp() override {
    message = ReadFile(PELMAR_TEST_DATA "/rfc8463.eml");
    dns.Txt["brisbane._domainkey.football.example.com"] = {
        "v=DKIM1; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="};
    // The adjacent literals have no commas between them and so form a single TXT record.
    dns.Txt["test._domainkey.football.example.com"] = {
        "v=DKIM1; k=rsa; "
        "p=MIGfMA0GCSqGSIb3DQEBAQUAA4GNADCBiQKBgQDkHlOQoBTzWRiGs5V6NpP3idY6Wk08a5qhdR6wy5bdOKb2jL"
        "QiY/J16JYi0Qvx/byYzCNb3W91y3FutACDfzwQ/BC/e/8uBsCR+yz1Lxj+PL6lHvqMKrM3rG4hstT5QjvHO9Pzo"
        "xZyVYLzBfO2EeC3Ip3G+2kryOTIKT+l/K4w3QIDAQAB"};
  }
  std::string message;
  TTableDns dns;
};

TEST_F(Rfc8463, BothSignaturesPass) {
  auto results = VerifyMessage(message, dns);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, TDkimStatus::kPass) << results[0].Reason;
  EXPECT_EQ(results[0].Algorithm, "ed25519-sha256");
  EXPECT_EQ(results[1].Status, TDkimStatus::kPass) << results[1].Reason;
  EXPECT_EQ(results[1].Domain, "football.example.com");
}

// Changed content gives kFail, since the key is usable but the signature no longer fits. A key
// record that is revoked, of the wrong type or version, or closed to the hash in use gives
// kPermError.
TEST_F(Rfc8463, TamperingAndKeysTable) {
  struct {
    const char* label;
    std::string from, to;  // replaced in the message
    std::string key;       // replaces the ed25519 key record; empty: kept
    TDkimStatus ed25519;
  } cases[] = {
      {"header changed", "Subject: Is dinner ready?", "Subject: Is lunch ready?", "",
       TDkimStatus::kFail},
      {"body changed", "We lost the game.", "We won the game.", "", TDkimStatus::kFail},
      {"body blank added (simple)", "Hi.", "Hi. ", "", TDkimStatus::kFail},
      {"revoked key", "", "", "v=DKIM1; k=ed25519; p=", TDkimStatus::kPermError},
      {"key of another type", "", "",
       "v=DKIM1; k=rsa; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", TDkimStatus::kPermError},
      {"hash refused by key", "", "",
       "v=DKIM1; k=ed25519; h=sha1; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
       TDkimStatus::kPermError},
      {"bad version", "", "", "v=DKIM2; k=ed25519; p=11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
       TDkimStatus::kPermError},
  };
  for (const auto& c : cases) {
    std::string text = message;
    // A text missing from the message makes replace throw, as find returns npos, so a case can't
    // pass without having changed anything.
    if (!c.from.empty()) text.replace(text.find(c.from), c.from.size(), c.to);
    // Each case works on its own copy of the table, so a replaced key doesn't reach the next case.
    TTableDns keys = dns;
    if (!c.key.empty()) keys.Txt["brisbane._domainkey.football.example.com"] = {c.key};
    auto results = VerifyMessage(text, keys);
    ASSERT_EQ(results.size(), 2u) << c.label;
    EXPECT_EQ(results[0].Status, c.ed25519) << c.label << ": " << results[0].Reason;
  }
}

TEST_F(Rfc8463, KeyLookupFailureIsTemporary) {
  struct TFailing : TAuthDns {
    TAuthDnsAnswer Ask(const std::string&, TType) override { return {}; }
  } failing;
  auto results = VerifyMessage(message, failing);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Status, TDkimStatus::kTempError);
}

// Changing the field also spoils its signature, so the reason is checked too: it shows that the
// expiry was reported and not the mismatch. The x= time is one second after t= and long before the
// default clock of VerifyMessage.
TEST_F(Rfc8463, ExpiredSignature) {
  std::string text = message;
  const std::string t = "t=1518460054;";
  text.replace(text.find(t), t.size(), "t=1518460054; x=1518460055;");
  auto results = VerifyMessage(text, dns);
  EXPECT_EQ(results[0].Status, TDkimStatus::kPermError);
  EXPECT_EQ(results[0].Reason, "signature expired");
}

// A message signed here verifies with both key types, From oversigned, and
// fails once a From is added or the body changes.
TEST(DkimSign, SignedHereVerifies) {
  const std::string message =
      "From: Alice <alice@office.test>\r\nTo: bob@example.test\r\nSubject:  a\r\n long one\r\n"
      "Date: Mon, 5 Jan 2026 09:03:07 +0900\r\nX-Other: kept out\r\n\r\nHello,\r\n\r\n\r\n";
  for (TDkimKeyType type : {TDkimKeyType::kRsa, TDkimKeyType::kEd25519}) {
    TDkimSigningKey key{"office.test", "s1", TDkimPrivateKey::Generate(type)};
    ASSERT_TRUE(key.Key);
    const THeaderSplit split = SplitHeader(message);
    TDkimBodyHash body;
    // Signing hashes the body in one piece while VerifyMessage feeds seven bytes at a time, so a
    // pass also shows that the split makes no difference.
    body.Feed(std::string_view(message).substr(split.BodyOffset));
    const std::string field = DkimSignatureField(split.Fields, body.Finish(), key, 1767571200);
    ASSERT_FALSE(field.empty());
    // From is listed once more than the message has it. The spare entry signs the absence of a
    // second From, which is why adding one later breaks the signature. X-Other is not listed.
    EXPECT_NE(field.find("h=from:from:to:subject:date;"), std::string::npos) << field;
    for (size_t at = 0, end; (end = field.find("\r\n", at)) != std::string::npos; at = end + 2)
      EXPECT_LE(end - at, 78u) << field;
    TTableDns dns;
    dns.Txt["s1._domainkey.office.test"] = {std::string("v=DKIM1; k=") +
                                            (type == TDkimKeyType::kRsa ? "rsa" : "ed25519") +
                                            "; p=" + key.Key->PublicKey()};
    // The returned field ends with its own CR LF, so it can be put straight in front of the
    // message.
    const std::string signed_ = field + message;
    auto results = VerifyMessage(signed_, dns);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].Status, TDkimStatus::kPass) << results[0].Reason << "\n" << field;
    EXPECT_EQ(VerifyMessage(field + "From: mallory@evil.test\r\n" + message, dns)[0].Status,
              TDkimStatus::kFail);
    // The added line also turns the empty lines before it, dropped as trailing ones when signing,
    // into body content.
    EXPECT_EQ(VerifyMessage(signed_ + "P.S.\r\n", dns)[0].Status, TDkimStatus::kFail);
  }
}

// Decoded keys are kept between messages: a signature still verifies only
// with its own key, of its own type, however many other keys came between.
TEST(DkimCrypto, KeptKeysStayApart) {
  const std::string data = "from:Alice <alice@office.test>\r\n";
  std::vector<std::unique_ptr<TDkimPrivateKey>> keys;
  std::vector<std::string> published, signatures;
  for (int i = 0; i < 300; ++i) {
    keys.push_back(TDkimPrivateKey::Generate(TDkimKeyType::kEd25519));
    ASSERT_TRUE(keys.back());
    published.emplace_back();
    ASSERT_TRUE(DecodeBase64(keys.back()->PublicKey(), published.back()));
    signatures.emplace_back();
    ASSERT_TRUE(keys.back()->Sign(data, signatures.back()));
  }
  // Key and signature are chosen separately so that they can be mismatched. The type can be
  // changed as well: key 0 has been used as Ed25519 by the time it is tried as RSA, so a kept key
  // must be found by type and not by its bytes alone.
  auto verify = [&](size_t key, size_t signature, TDkimKeyType type = TDkimKeyType::kEd25519) {
    return VerifyDkim(type, TDkimHash::kSha256, published[key], data, signatures[signature]);
  };
  // The second pass meets keys that were all used before, with up to 299 others in between. The
  // neighbour's key must give kBad, a well-formed key that doesn't fit; the modulo pairs the last
  // signature with key 0.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(verify(i, i), TVerifyOutcome::kGood) << i;
      EXPECT_EQ(verify((i + 1) % keys.size(), i), TVerifyOutcome::kBad) << i;
    }
  }
  // The same bytes taken for an RSA key are no key.
  EXPECT_EQ(verify(0, 0, TDkimKeyType::kRsa), TVerifyOutcome::kBadKey);
}

// Blanks around names and values are dropped and one closing semicolon is allowed. A repeated tag,
// an empty entry between semicolons or a name without "=" refuses the whole list. Base64 must have
// its full padding, and only at the end.
TEST(DkimTags, Malformed) {
  TTagList tags;
  EXPECT_TRUE(ParseTagList(" v = 1 ; a=rsa-sha256;", tags));
  EXPECT_EQ(tags[0], (std::pair<std::string, std::string>{"v", "1"}));
  EXPECT_FALSE(ParseTagList("v=1; v=1", tags));
  EXPECT_FALSE(ParseTagList("v=1;; a=b", tags));
  EXPECT_FALSE(ParseTagList("v", tags));
  std::string out;
  EXPECT_TRUE(DecodeBase64("aGk=", out));
  EXPECT_EQ(out, "hi");
  EXPECT_FALSE(DecodeBase64("aGk", out));
  EXPECT_FALSE(DecodeBase64("a=Gk", out));
}

}  // namespace
}  // namespace pelmar
