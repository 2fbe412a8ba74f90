// Message format: name encoding, parsing of received messages (with the
// malformed ones a peer may send) and building of compressed responses.
#include "dns/dnspacket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmar {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Labels(const std::string& text) {
  Bytes out;
  EXPECT_TRUE(NameToLabels(text, out)) << text;
  return out;
}

// Header with the given counts, then `body`.
Bytes Message(uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar, const Bytes& body,
              uint8_t flags1 = 0x81, uint8_t flags2 = 0x80) {
  Bytes m = {0x12,
             0x34,
             flags1,
             flags2,
             uint8_t(qd >> 8),
             uint8_t(qd),
             uint8_t(an >> 8),
             uint8_t(an),
             uint8_t(ns >> 8),
             uint8_t(ns),
             uint8_t(ar >> 8),
             uint8_t(ar)};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// Type, class IN, TTL and RDLENGTH of a record.
Bytes Fixed(uint16_t type, uint32_t ttl, uint16_t rdLength) {
  return {uint8_t(type >> 8),
          uint8_t(type),
          0,
          1,
          uint8_t(ttl >> 24),
          uint8_t(ttl >> 16),
          uint8_t(ttl >> 8),
          uint8_t(ttl),
          uint8_t(rdLength >> 8),
          uint8_t(rdLength)};
}

Bytes Question(const std::string& name, uint16_t type) {
  Bytes q = Labels(name);
  Append(q, {uint8_t(type >> 8), uint8_t(type), 0, 1});
  return q;
}

std::string NameAt(const TOrgDnsPacket& b, int position, int* after = nullptr) {
  std::string name;
  int next = ReadName(b.Message.data(), b.Length, position, name);
  EXPECT_GT(next, 0);
  if (after) *after = next;
  return name;
}

uint16_t At16(const TOrgDnsPacket& b, int p) {
  return uint16_t(b.Message[p] << 8 | b.Message[p + 1]);
}

TEST(NameForms, TextToLabelsAndBack) {
  struct Case {
    std::string text;
    Bytes labels;
    std::string back;
  } cases[] = {
      {".", {0}, "."},
      {"", {0}, "."},
      {"example.com.", {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}, "example.com."},
      {"example.com", {7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0}, "example.com."},
      {"a..b.", {1, 'a', 0}, "a."},
  };
  for (const Case& c : cases) {
    Bytes out;
    ASSERT_TRUE(NameToLabels(c.text, out)) << c.text;
    EXPECT_EQ(out, c.labels) << c.text;
    EXPECT_EQ(LabelsToName(out.data(), int(out.size()) - 1), c.back) << c.text;
  }
  // No 63-byte limit, but no length byte that reads back as a pointer.
  Bytes out;
  EXPECT_TRUE(NameToLabels(std::string(100, 'x') + ".", out));
  EXPECT_EQ(out[0], 100);
  EXPECT_TRUE(NameToLabels(std::string(191, 'x') + ".", out));
  EXPECT_FALSE(NameToLabels(std::string(192, 'x') + ".", out));
  // LabelsToName stops at the given length even without a zero byte.
  const Bytes mail = Labels("mail.example.com.");
  EXPECT_EQ(LabelsToName(mail.data(), 5), "mail.");
}

TEST(NameForms, TypeNames) {
  EXPECT_EQ(TypeName(1), "A");
  EXPECT_EQ(TypeName(15), "MX");
  EXPECT_EQ(TypeName(16), "TXT");
  EXPECT_EQ(TypeName(255), "ANY");
  EXPECT_EQ(TypeName(28), "AAAA");
  EXPECT_EQ(TypeName(41), "");
  EXPECT_EQ(TypeName(0), "");
}

TEST(ReadName, PointersLongLabelsAndLimits) {
  // 0: "example.com", 13: pointer to 0, 15: "mail" + pointer to 13 (a chain).
  Bytes m = Labels("example.com.");
  Append(m, {0xC0, 0x00, 4, 'm', 'a', 'i', 'l', 0xC0, 13});
  std::string name;
  EXPECT_EQ(ReadName(m.data(), int(m.size()), 13, name), 15);
  EXPECT_EQ(name, "example.com.");
  EXPECT_EQ(ReadName(m.data(), int(m.size()), 15, name), 22);
  EXPECT_EQ(name, "mail.example.com.");

  // 0xFF is a pointer whatever the next byte: here it points far outside.
  const Bytes ff = {0xFF, 0x00};
  EXPECT_EQ(ReadName(ff.data(), 2, 0, name), -1);

  // A label of 100 bytes is taken as it is.
  Bytes longLabel = {100};
  longLabel.insert(longLabel.end(), 100, 'x');
  longLabel.push_back(0);
  EXPECT_EQ(ReadName(longLabel.data(), int(longLabel.size()), 0, name), 102);
  EXPECT_EQ(name, std::string(100, 'x') + ".");
  // ... but the text limit holds.
  EXPECT_EQ(ReadName(longLabel.data(), int(longLabel.size()), 0, name, 99), -1);

  struct Bad {
    const char* what;
    Bytes bytes;
  } bad[] = {
      {"pointer to itself", {0xC0, 0x00}},
      {"two pointers in a loop", {0xC0, 0x02, 0xC0, 0x00}},
      {"label running past the end", {5, 'a', 'b'}},
      {"no zero byte", {1, 'a'}},
      {"pointer cut after one byte", {1, 'a', 0xC0}},
      {"pointer past the end", {0xC0, 0x10}},
  };
  for (const Bad& b : bad) {
    EXPECT_EQ(ReadName(b.bytes.data(), int(b.bytes.size()), 0, name), -1) << b.what;
  }
}

TEST(Parse, RootQuestionAndHeaderFields) {
  const Bytes m = Message(1, 0, 0, 0, {0, 0, 2, 0, 1}, 0x2D, 0x83);  // opcode 5, AA, RD
  TDnsPacket p(m.data(), int(m.size()));
  ASSERT_TRUE(p.Complete);
  std::string name;
  uint16_t type = 0, cls = 0;
  ASSERT_TRUE(p.GetQuestion(name, type, cls));
  EXPECT_EQ(name, ".");
  EXPECT_EQ(type, kTypeNs);
  EXPECT_EQ(cls, kClassIn);
  EXPECT_EQ(p.Id, 0x1234);
  EXPECT_EQ(p.Qr, 0);
  EXPECT_EQ(p.Opcode, 5);
  EXPECT_EQ(p.Aa, 1);
  EXPECT_EQ(p.Tc, 0);
  EXPECT_EQ(p.Rd, 1);
  EXPECT_EQ(p.Ra, 1);
  EXPECT_EQ(p.Rcode, 3);
}

TEST(Parse, RecordsOfEverySection) {
  Bytes body = Question("example.com.", kTypeMx);
  // Answer: MX 10 mail.<question>, owner a pointer to the question name.
  Append(body, {0xC0, 12});
  Append(body, Fixed(kTypeMx, 3600, 9));
  Append(body, {0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 12});
  // Authority: NS ns1.<question>.
  Append(body, {0xC0, 12});
  Append(body, Fixed(kTypeNs, 7200, 6));
  Append(body, {3, 'n', 's', '1', 0xC0, 12});
  // Additional: A of ns1 and a TXT record whose data stays raw.
  const int nsTarget = int(body.size()) + 12 - 6;
  Append(body, {0xC0, uint8_t(nsTarget)});
  Append(body, Fixed(kTypeA, 60, 4));
  Append(body, {192, 0, 2, 7});
  Append(body, {0xC0, 12});
  Append(body, Fixed(kTypeTxt, 60, 6));
  Append(body, {5, 'h', 'e', 'l', 'l', 'o'});
  const Bytes m = Message(1, 1, 1, 2, body);

  TDnsPacket p(m.data(), int(m.size()));
  ASSERT_TRUE(p.Complete);
  ASSERT_EQ(p.Answer.size(), 1u);
  ASSERT_EQ(p.Authority.size(), 1u);
  ASSERT_EQ(p.Additional.size(), 2u);

  const TRR& mx = p.Answer[0];
  EXPECT_EQ(mx.Name, "example.com.");
  EXPECT_EQ(mx.Ttl, 3600);
  const Bytes mxData = {0,   10,  4,   'm', 'a', 'i', 'l', 7,   'e', 'x',
                        'a', 'm', 'p', 'l', 'e', 3,   'c', 'o', 'm'};
  EXPECT_EQ(mx.Data, mxData);
  EXPECT_EQ(mx.DataLength, mxData.size());

  const TRR& ns = p.Authority[0];
  EXPECT_EQ(ns.Section, kSectionAuthority);
  EXPECT_EQ(LabelsToName(ns.Data.data(), ns.DataLength), "ns1.example.com.");

  EXPECT_EQ(p.Additional[0].Name, "ns1.example.com.");
  EXPECT_EQ(p.Additional[0].Data, (Bytes{192, 0, 2, 7}));
  EXPECT_EQ(p.Additional[1].Type, kTypeTxt);
  EXPECT_EQ(p.Additional[1].Data, (Bytes{5, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(p.Additional[1].DataLength, 6);
}

// Every prefix of a valid message: the parser never reads past the cut and
// never reports a cut message as complete.
TEST(Parse, TruncatedMessagesAreIncomplete) {
  Bytes body = Question("example.com.", kTypeA);
  Append(body, {0xC0, 12});
  Append(body, Fixed(kTypeA, 60, 4));
  Append(body, {192, 0, 2, 1});
  Append(body, {0xC0, 12});
  Append(body, Fixed(kTypeCname, 60, 2));
  Append(body, {0xC0, 12});
  const Bytes m = Message(1, 2, 0, 0, body);
  for (size_t n = 0; n < m.size(); ++n) {
    Bytes cut(m.begin(), m.begin() + n);  // exact size, so ASan sees any overread
    TDnsPacket p(cut.data(), int(n));
    EXPECT_FALSE(p.Complete) << n;
  }
  TDnsPacket whole(m.data(), int(m.size()));
  EXPECT_TRUE(whole.Complete);
  EXPECT_EQ(whole.Answer.size(), 2u);
}

TEST(Parse, MalformedCountsAndNames) {
  // A complete answer of more than 100 records (a large TCP answer) is read
  // whole: only the message bounds the records.
  for (int total : {101, 120, 5000}) {
    Bytes body = Question("a.", kTypeA);
    for (int i = 0; i < total; ++i) {
      Append(body, {0xC0, 12});
      Append(body, Fixed(kTypeA, 1, 4));
      Append(body, {10, 0, uint8_t(i >> 8), uint8_t(i)});
    }
    const Bytes m = Message(1, uint16_t(total), 0, 0, body);
    TDnsPacket many(m.data(), int(m.size()));
    EXPECT_TRUE(many.Complete) << total;
    EXPECT_EQ(many.Answer.size(), size_t(total));
    // A header that counts one more than the message holds: incomplete.
    const Bytes over = Message(1, uint16_t(total + 1), 0, 0, body);
    TDnsPacket short_(over.data(), int(over.size()));
    EXPECT_FALSE(short_.Complete) << total;
    EXPECT_EQ(short_.Answer.size(), size_t(total));
  }

  // An owner that loops ends that section only; the message stays complete.
  Bytes loop = Question("a.", kTypeA);
  Append(loop, {0xC0, 21, 0xC0, 19});
  TDnsPacket looping(Message(1, 1, 0, 0, loop).data(), int(loop.size()) + 12);
  EXPECT_TRUE(looping.Complete);
  EXPECT_TRUE(looping.Answer.empty());

  // A question name that loops: no question at all.
  const Bytes q = Message(1, 0, 0, 0, {0xC0, 12, 0, 1, 0, 1});
  TDnsPacket noQuestion(q.data(), int(q.size()));
  std::string name;
  uint16_t type, cls;
  EXPECT_FALSE(noQuestion.GetQuestion(name, type, cls));
  EXPECT_FALSE(noQuestion.Complete);

  // RDLENGTH beyond the end of the message.
  Bytes over = Question("a.", kTypeTxt);
  Append(over, {0xC0, 12});
  Append(over, Fixed(kTypeTxt, 1, 500));
  Append(over, {1, 'x'});
  TDnsPacket overlong(Message(1, 1, 0, 0, over).data(), int(over.size()) + 12);
  EXPECT_FALSE(overlong.Complete);
  EXPECT_TRUE(overlong.Answer.empty());

  // Negative counts (as signed 16-bit numbers) read nothing.
  const Bytes neg = Message(0x8000, 0xFFFF, 0, 0, {});
  TDnsPacket negative(neg.data(), int(neg.size()));
  EXPECT_TRUE(negative.Complete);
  EXPECT_EQ(negative.QuestionCount, 0);
}

TEST(Parse, QuestionOnlyIgnoresWhatFollows) {
  // A question, then record counts that promise far more than is there.
  Bytes body = Question("www.example.com.", kTypeMx);
  Append(body, {0xC0, 12, 0xC0});
  const Bytes m = Message(1, 0x7FFF, 0x7FFF, 0x7FFF, body, 0x01, 0);
  TDnsPacket full(m.data(), int(m.size()));
  EXPECT_FALSE(full.Complete);
  const TDnsPacket q = TDnsPacket::QuestionOf(m.data(), int(m.size()));
  EXPECT_TRUE(q.Complete);
  ASSERT_TRUE(q.Question);
  EXPECT_EQ(q.Question->Name, "www.example.com.");
  EXPECT_EQ(q.Question->Type, kTypeMx);
  EXPECT_EQ(q.Id, 0x1234);
  EXPECT_EQ(q.Rd, 1);
  EXPECT_TRUE(q.Answer.empty() && q.Authority.empty() && q.Additional.empty());
  const Bytes none = Message(0, 0, 0, 0, {});
  EXPECT_FALSE(TDnsPacket::QuestionOf(none.data(), int(none.size())).Complete);
  EXPECT_FALSE(TDnsPacket::QuestionOf(m.data(), 11).Complete);
}

TEST(Build, HeaderBitsAndQuestion) {
  TOrgDnsPacket b;
  EXPECT_EQ(b.Length, 0);
  b.SetHeader({.Id = 0xBEEF,
               .Qr = true,
               .Opcode = 0x12,
               .Aa = true,
               .Tc = true,
               .Ra = true,
               .Rcode = 0x13});
  ASSERT_EQ(b.Length, 12);
  EXPECT_EQ(At16(b, 0), 0xBEEF);
  EXPECT_EQ(b.Message[2], 0x80 | (2 << 3) | 0x04 | 0x02);  // QR, opcode masked, AA, TC
  EXPECT_EQ(b.Message[3], 0x80 | 0x03);                    // RA, RCODE masked
  ASSERT_TRUE(b.AddQuestion("Example.COM.", kTypeMx, kClassIn));
  EXPECT_EQ(At16(b, 4), 1);
  EXPECT_EQ(b.Length, 12 + 13 + 4);
  EXPECT_EQ(NameAt(b, 12), "Example.COM.");
  EXPECT_FALSE(b.AddAnswer("example.com.", kTypeTxt, 1, 0, "", kClassIn));
  EXPECT_FALSE(b.AddAnswer("example.com.", kTypeSoa, 1, 0, "", kClassIn));
  EXPECT_EQ(b.Length, 29);
  EXPECT_EQ(At16(b, 6), 0);
}

TEST(Build, TwoMxAnswersShareNames) {
  TOrgDnsPacket b;
  b.SetHeader({.Id = 1, .Qr = true, .Ra = true});
  ASSERT_TRUE(b.AddQuestion("example.com.", kTypeMx, kClassIn));
  const int first = b.Length;
  ASSERT_TRUE(b.AddAnswer("example.com.", kTypeMx, 300, 10, "mail.example.com.", kClassIn));
  const int second = b.Length;
  ASSERT_TRUE(b.AddAnswer("EXAMPLE.com.", kTypeMx, 300, 20, "mx2.example.com.", kClassIn));
  EXPECT_EQ(At16(b, 6), 2);

  // First owner: a pointer to the question name.
  EXPECT_EQ(At16(b, first), 0xC000 | 12);
  // First target: "mail" and a pointer to the question name.
  const int target1 = first + 2 + 10 + 2;
  EXPECT_EQ(At16(b, first + 2 + 8), 2 + 5 + 2);
  EXPECT_EQ(b.Message[target1], 4);
  const int target1Pointer = target1 + 5;
  EXPECT_EQ(At16(b, target1Pointer), 0xC000 | 12);
  // Second owner and the tail of the second target: pointers to that pointer.
  EXPECT_EQ(At16(b, second), 0xC000 | target1Pointer);
  const int target2 = second + 2 + 10 + 2;
  EXPECT_EQ(b.Message[target2], 3);
  EXPECT_EQ(At16(b, target2 + 4), 0xC000 | target1Pointer);
  EXPECT_EQ(b.Length, target2 + 6);

  // Every name decodes back, and the message parses to what was put in.
  EXPECT_EQ(NameAt(b, second), "example.com.");
  EXPECT_EQ(NameAt(b, target2), "mx2.example.com.");
  TDnsPacket p(b.Message.data(), b.Length);
  ASSERT_TRUE(p.Complete);
  ASSERT_EQ(p.Answer.size(), 2u);
  EXPECT_EQ(p.Answer[0].Data[1], 10);
  EXPECT_EQ(LabelsToName(p.Answer[0].Data.data() + 2, p.Answer[0].DataLength - 2),
            "mail.example.com.");
  EXPECT_EQ(LabelsToName(p.Answer[1].Data.data() + 2, p.Answer[1].DataLength - 2),
            "mx2.example.com.");
}

TEST(Build, SuffixMustEndWhereTheStoredNameEnds) {
  TOrgDnsPacket b;
  b.SetHeader({.Id = 1, .Qr = true, .Ra = true});
  ASSERT_TRUE(b.AddQuestion("example.com.au.", kTypeNs, kClassIn));
  const int at = b.Length;
  ASSERT_TRUE(b.AddAnswer("example.com.au.", kTypeNs, 60, 0, "example.com.", kClassIn));
  const int target = at + 2 + 10;
  EXPECT_EQ(At16(b, at + 2 + 8), 13);  // written whole
  int after = 0;
  EXPECT_EQ(NameAt(b, target, &after), "example.com.");
  EXPECT_EQ(after, target + 13);
}

TEST(Build, AddressesTargetsAndRoundTrip) {
  TOrgDnsPacket b;
  b.SetHeader({.Id = 7, .Qr = true});
  ASSERT_TRUE(b.AddQuestion("www.example.com.", kTypeA, kClassIn));
  ASSERT_TRUE(b.AddAnswer("www.example.com.", kTypeA, 120, inet_addr("192.0.2.9"), "", kClassIn));
  ASSERT_TRUE(b.AddAnswer("www.example.com.", kTypeCname, 5, 0, "web.example.com.", kClassIn));
  ASSERT_TRUE(b.AddAnswer("9.2.0.192.in-addr.arpa.", kTypePtr, 5, 0, "www.example.com.", kClassIn));
  uint8_t copy[TOrgDnsPacket::kMessageSize];
  ASSERT_EQ(b.CopyTo(copy), b.Length);
  TDnsPacket p(copy, b.Length);
  ASSERT_TRUE(p.Complete);
  ASSERT_EQ(p.Answer.size(), 3u);
  EXPECT_EQ(p.Id, 7);
  EXPECT_EQ(p.Qr, 1);
  EXPECT_EQ(p.Ra, 0);
  EXPECT_EQ(p.Answer[0].Data, (Bytes{192, 0, 2, 9}));
  EXPECT_EQ(p.Answer[0].Ttl, 120);
  EXPECT_EQ(LabelsToName(p.Answer[1].Data.data(), p.Answer[1].DataLength), "web.example.com.");
  EXPECT_EQ(p.Answer[2].Name, "9.2.0.192.in-addr.arpa.");
  EXPECT_EQ(LabelsToName(p.Answer[2].Data.data(), p.Answer[2].DataLength), "www.example.com.");
}

// A response that would outgrow the buffer stops taking answers, and more
// names than can be remembered are simply written whole.
TEST(Build, BufferAndRememberedNamesAreBounded) {
  TOrgDnsPacket b;
  b.SetHeader({.Id = 1, .Qr = true, .Ra = true});
  ASSERT_TRUE(b.AddQuestion("example.com.", kTypeNs, kClassIn));
  int added = 0;
  for (int i = 0; i < 200; ++i) {
    const std::string target = "h" + std::to_string(i) + ".d" + std::to_string(i) + ".";
    const int before = b.Length;
    if (!b.AddAnswer("example.com.", kTypeNs, 60, 0, target, kClassIn)) {
      EXPECT_EQ(b.Length, before);
      break;
    }
    ++added;
  }
  EXPECT_GT(added, TOrgDnsPacket::kMaxNameSpots);
  EXPECT_LE(b.Length, TOrgDnsPacket::kMessageSize);
  EXPECT_EQ(b.NameSpotCount, TOrgDnsPacket::kMaxNameSpots);
  TDnsPacket p(b.Message.data(), b.Length);
  ASSERT_TRUE(p.Complete);
  ASSERT_EQ(int(p.Answer.size()), added);
  EXPECT_EQ(LabelsToName(p.Answer.back().Data.data(), p.Answer.back().DataLength),
            "h" + std::to_string(added - 1) + ".d" + std::to_string(added - 1) + ".");
  // A question too long for the buffer is refused.
  TOrgDnsPacket big;
  big.SetHeader({.Id = 1, .Qr = true, .Ra = true});
  std::string huge;
  for (int i = 0; i < 40; ++i) huge += std::string(60, 'q') + ".";
  EXPECT_FALSE(big.AddQuestion(huge, kTypeA, kClassIn));
  EXPECT_EQ(big.Length, 12);
}

}  // namespace
}  // namespace pelmar
