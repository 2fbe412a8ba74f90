/*
 * Drives DanePolicy with a scripted resolver and checks which TLS demand comes out for a mail
 * host. FakeDns supplies the MX, address and TLSA answers with their DNSSEC status and logs each
 * question in the order asked. The table varies one link of that chain at a time, from fully
 * secure to bogus or failed. A second test reads the log to prove that no TLSA question goes out
 * when the MX answer is insecure.
 */
#include "queue/tlspolicy.h"

#include <gtest/gtest.h>

#include <map>

#include "dns/dns.h"
#include "dns/dnsresolver.h"

namespace pelmar {
namespace {

constexpr auto S = TDnsSecurity::Secure;
constexpr auto I = TDnsSecurity::Insecure;
constexpr auto B = TDnsSecurity::Bogus;

// resize fills only the 32 added bytes with 0xaa and leaves the leading three alone, so the record
// is 35 bytes long.
const std::vector<uint8_t> kEe311 = [] {
  std::vector<uint8_t> data{3, 1, 1};
  data.resize(3 + 32, 0xaa);
  return data;
}();
const std::vector<uint8_t> kPkixEe = {1, 1, 0, 0x30};

// Answers by "TYPE name"; anything not listed is a proven NODATA.
struct FakeDns {
  std::map<std::string, TSecureAnswer> answers;
  std::vector<std::string> asked;
  TSecureLookup Lookup() {
    // The lambda holds a pointer to this FakeDns, so the object must outlive the lookup it hands
    // out.
    return [this](const std::string& name, uint16_t type) {
      // The key must match the question exactly, trailing dot included: the MX name is asked as
      // "d.test", the host as "mx.d.test.".
      const std::string key = std::to_string(type) + " " + name;
      asked.push_back(key);
      auto found = answers.find(key);
      return found == answers.end() ? TSecureAnswer{0, S, {}} : found->second;
    };
  }
};

TEST(DanePolicy, Table) {
  const std::string tlsa = std::to_string(kTypeTlsa) + " _25._tcp.mx.d.test.";
  const std::string mx = std::to_string(kTypeMx) + " d.test";
  const std::string a = std::to_string(kTypeA) + " mx.d.test.";
  const struct {
    const char* what;
    std::map<std::string, TSecureAnswer> answers;
    TTlsDemand demand;
    // Expected size of policy.Tlsa, kept apart from the demand because a PKIX-only record set
    // still yields kDane with 0 usable records.
    size_t usable;
  } cases[] = {
      {"secure all the way",
       {{mx, {1, S, {}}}, {a, {1, S, {}}}, {tlsa, {1, S, {kEe311}}}},
       TTlsDemand::kDane,
       1},
      {"PKIX usages only: TLS without authentication",
       {{mx, {1, S, {}}}, {a, {1, S, {}}}, {tlsa, {1, S, {kPkixEe}}}},
       TTlsDemand::kDane,
       0},
      {"insecure MX",
       {{mx, {1, I, {}}}, {a, {1, S, {}}}, {tlsa, {1, S, {kEe311}}}},
       TTlsDemand::kOpportunistic,
       0},
      {"insecure address",
       {{mx, {1, S, {}}}, {a, {1, I, {}}}, {tlsa, {1, S, {kEe311}}}},
       TTlsDemand::kOpportunistic,
       0},
      {"proven without TLSA", {{mx, {1, S, {}}}, {a, {1, S, {}}}}, TTlsDemand::kOpportunistic, 0},
      {"TLSA of an unsigned zone",
       {{mx, {1, S, {}}}, {a, {1, S, {}}}, {tlsa, {1, I, {kEe311}}}},
       TTlsDemand::kOpportunistic,
       0},
      {"bogus TLSA",
       {{mx, {1, S, {}}}, {a, {1, S, {}}}, {tlsa, {TDns::kLookupFailed, B, {}}}},
       TTlsDemand::kSkip,
       0},
      {"TLSA lookup failed",
       {{mx, {1, S, {}}},
        {a, {1, S, {}}},
        {tlsa, {TDns::kLookupFailed, TDnsSecurity::Unchecked, {}}}},
       TTlsDemand::kSkip,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeDns dns{c.answers, {}};
    const TTlsPolicy policy = DanePolicy(dns.Lookup(), "d.test", "mx.d.test.");
    EXPECT_EQ(policy.Demand, c.demand);
    EXPECT_EQ(policy.Tlsa.size(), c.usable);
    EXPECT_EQ(policy.Host, "mx.d.test.");
    // The accepted certificate names, host first and then the mail domain, are checked only where
    // the demand is kDane.
    if (c.demand == TTlsDemand::kDane) {
      EXPECT_EQ(policy.Names, (std::vector<std::string>{"mx.d.test.", "d.test"}));
    }
  }
}

TEST(DanePolicy, NoTlsaQuestionWhereDaneCanNotApply) {
  FakeDns dns;
  dns.answers[std::to_string(kTypeMx) + " d.test"] = {1, I, {}};
  EXPECT_EQ(DanePolicy(dns.Lookup(), "d.test", "mx.d.test.").Demand, TTlsDemand::kOpportunistic);
  for (const std::string& question : dns.asked)
    EXPECT_EQ(question.find("_25._tcp"), std::string::npos) << question;
  // An empty host name also falls back to opportunistic TLS.
  EXPECT_EQ(DanePolicy(dns.Lookup(), "d.test", "").Demand, TTlsDemand::kOpportunistic);
}

}  // namespace
}  // namespace pelmar
