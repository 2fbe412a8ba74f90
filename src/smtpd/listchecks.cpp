// The DNS lists as a check of an SMTP session.
#include "smtpd/listchecks.h"

#include "dns/dns.h"
#include "dns/dnsresolver.h"
#include "dns/dnspacket.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/mail.h"

namespace pelmar {
namespace {

// Scores the client's address and the sender's domain against DNS lists and refuses when the score
// reaches the threshold. The constructor parses the configured entries and gives each of the two
// scorers functions for A and TXT lookups and for logging. Connect and Mail then only build the
// query names and judge the score. Connect also stores whether the client is allowlisted, which
// the greylist check reads at RCPT, so it must have run by then.
std::vector<TDnsList> Lists(const std::vector<std::string>& entries) {
  std::vector<TDnsList> lists;
  for (const std::string& entry : entries) {
    std::string error;
    if (auto list = ParseDnsList(entry, error)) lists.push_back(std::move(*list));
  }
  return lists;
}

// The result tells an answer from a failure: a name that does not exist yields true with `out`
// empty, a failed lookup or a missing resolver yields false. The lambda keeps a reference to
// `mail`, which must outlive the check.
TDnsListCheck::TAddresses AddressesOf(TMail& mail) {
  return [&mail](const std::string& name, std::vector<uint32_t>& out) {
    std::shared_ptr<TDns> dns = mail.Dns();
    if (dns == nullptr) return false;
    std::vector<int32_t> ttls;
    std::vector<std::string> names;
    const int found = dns->Lookup(CurrentThreadNumber(), name, ttls, out, names, kTypeA);
    if (found == TDns::kNoSuchName || found == 0) out.clear();
    return found != TDns::kLookupFailed;
  };
}

// The character strings of each TXT record, joined.
TDnsListCheck::TTexts TextsOf(TMail& mail) {
  return [&mail](const std::string& name) {
    std::vector<std::string> texts;
    std::shared_ptr<TDns> dns = mail.Dns();
    if (dns == nullptr) return texts;
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> data;
    if (dns->Lookup(CurrentThreadNumber(), name, kTypeTxt, TDnsAnswer{ttls, values, names, data},
                    false) <= 0)
      return texts;
    for (const std::vector<uint8_t>& record : data) {
      std::string text;
      // A TXT record is a run of strings, each behind its length byte: 3 "abc" 2 "de" is read at
      // offsets 0 and 4 and gives "abcde". The length is cut to the bytes left, so a wrong length
      // byte can't read past the record.
      for (size_t at = 0; at < record.size(); at += 1 + size_t{record[at]}) {
        const size_t length = std::min<size_t>(record[at], record.size() - at - 1);
        for (size_t i = 0; i < length; ++i) {
          const char c = static_cast<char>(record[at + 1 + i]);
          // The text goes into a reply line: no control bytes.
          text.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
        }
      }
      // At most 200 bytes of each record are kept, which bounds the reply line.
      texts.push_back(text.substr(0, 200));
    }
    return texts;
  };
}

// `score.Listed` must not be null; both callers test it first.
std::string ReplyOf(const std::string& what, const TListScore& score) {
  std::string reply =
      "554 5.7.1 Service unavailable; " + what + " blocked using " + score.Listed->Zone;
  if (!score.Listed->Text.empty()) reply += "; " + score.Listed->Text;
  return reply;
}

}  // namespace

// Both log functions capture `this`, so the object must stay at its address while the scorers
// live.
TListCheck::TListCheck(TMail& mail)
    : mail_(mail),
      addresses_(Lists(mail.Option().DnsBlocklists), AddressesOf(mail), TextsOf(mail),
                 [this](const std::string& line) { Log(line); }),
      domains_(Lists(mail.Option().DnsDomainBlocklists), AddressesOf(mail), TextsOf(mail),
               [this](const std::string& line) { Log(line); }) {}

void TListCheck::Log(const std::string& line) const {
  mail_.Log().Writef(TOneLog::kError, "%s", line.c_str());
}

TSessionVerdict TListCheck::Connect(const TSessionFacts& facts) {
  if (facts.Trusted || facts.Submission || addresses_.Empty()) return {};
  TListScore score =
      addresses_.Score([&](const std::string& zone) { return AddressQuery(facts.PeerIp, zone); });
  // Stored before the threshold is looked at, so that it holds on every way out below.
  allowed_ = score.Allowed;
  // A score equal to the threshold refuses: with a threshold of 5, 4 passes and 5 does not.
  // `Listed` is tested too because the log line and the reply read through it.
  if (score.Score < mail_.Option().DnsBlocklistThreshold || !score.Listed) return {};
  mail_.Log().Writef(
      TOneLog::kNormal, "SMTP-SERVER Blocklisted %s by %s (%s, score %d) from %s[%s]",
      facts.PeerAddress.c_str(), score.Listed->Zone.c_str(), score.Listed->Answer.c_str(),
      score.Score, facts.PeerHost.c_str(), facts.PeerAddress.c_str());
  return TSessionVerdict::Refusal(ReplyOf("client [" + facts.PeerAddress + "]", score));
}

TSessionVerdict TListCheck::Mail(const TSessionFacts& facts, const std::string& sender) {
  if (facts.Trusted || !facts.AuthUser.empty() || domains_.Empty()) return {};
  const size_t at = sender.rfind('@');
  // An empty sender, one without "@" and one that ends in "@" have no domain to ask about and
  // pass.
  if (at == std::string::npos || at + 1 == sender.size()) return {};
  const std::string domain = sender.substr(at + 1);
  TListScore score =
      domains_.Score([&](const std::string& zone) { return DomainQuery(domain, zone); });
  if (score.Score < mail_.Option().DnsBlocklistThreshold || !score.Listed) return {};
  mail_.Log().Writef(TOneLog::kNormal,
                     "SMTP-SERVER Blocklisted sender domain %s by %s (%s, score %d) from %s[%s]",
                     domain.c_str(), score.Listed->Zone.c_str(), score.Listed->Answer.c_str(),
                     score.Score, facts.PeerHost.c_str(), facts.PeerAddress.c_str());
  return TSessionVerdict::Refusal(ReplyOf("sender domain " + domain, score));
}

std::shared_ptr<TListCheck> AddListCheck(TMail& mail, TSessionChecks& checks) {
  const TMailOption& option = mail.Option();
  // Null tells the caller that there is no check to ask.
  if (option.DnsBlocklists.empty() && option.DnsDomainBlocklists.empty()) return nullptr;
  auto check = std::make_shared<TListCheck>(mail);
  checks.Add(check);
  return check;
}

}  // namespace pelmar
