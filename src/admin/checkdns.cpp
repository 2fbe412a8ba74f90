// The deliverability check. See checkdns.h.
#include "admin/checkdns.h"

#include <strings.h>

#include <algorithm>
#include <optional>

#include "admin/admin.h"
#include "admin/admindkim.h"
#include "foundation/asciicase.h"
#include "mailauth/dkimkeys.h"
#include "mailauth/dkimverify.h"
#include "mailauth/dmarc.h"
#include "mailauth/spf.h"
#include "mailauth/taglist.h"
#include "net/address.h"

namespace pelmar {

namespace {

using TType = TAuthDns::TType;

// One closing dot is dropped from either name, so "mail.example.org." from an answer equals
// "MAIL.example.org" from the settings. The size test keeps the root name "." from becoming empty.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() > 1 && a.back() == '.') a.remove_suffix(1);
  if (b.size() > 1 && b.back() == '.') b.remove_suffix(1);
  return SameAscii(a, b);
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) out += (out.empty() ? "" : ", ") + text;
  return out;
}

// "v=spf1" alone or before a blank, in any case.
bool IsSpfRecord(const std::string& text) {
  // The size test accepts a record of just "v=spf1"; the blank test turns away a longer word such
  // as "v=spf10".
  return strncasecmp(text.c_str(), "v=spf1", 6) == 0 && (text.size() == 6 || text[6] == ' ');
}

// "v=DMARC1" first (blanks allowed around "="), as receivers pick the record.
bool IsDmarcRecord(const std::string& text) {
  // Without a semicolon, find gives npos and the whole text is compared. "v = DMARC1 ; p=none" is
  // cut to "v = DMARC1 " and matches once its blanks are gone; the comparison heeds case, unlike
  // the one for SPF.
  return WithoutBlanks(std::string_view(text).substr(0, text.find(';'))) == "v=DMARC1";
}

std::vector<std::string> Matching(const TAuthDnsAnswer& answer, bool (*is)(const std::string&)) {
  std::vector<std::string> found;
  for (const std::string& record : answer.Records)
    if (is(record)) found.push_back(record);
  return found;
}

const char* NoAnswer = "no name server answered";

// One run of the check. ServerAddresses settles in sending_ which addresses the mail leaves from,
// and the reverse name, MX and SPF checks work with that list; each check adds what it finds to
// findings_ and the run goes on. Run moves findings_ out, so an object serves for one run. The
// setup, the keys and the resolver are held by reference and have to outlive it.
class TDeliverability {
 public:
  TDeliverability(TAuthDns& dns, const TDeliverabilitySetup& setup, const TDkimKeys& keys)
      : dns_(dns), setup_(setup), keys_(keys) {}

  std::vector<TDnsFinding> Run() {
    // Where not even the server's own name is answered, nothing else would be.
    if (!ServerAddresses()) return std::move(findings_);
    for (const std::string& address : sending_) ReverseName(address);
    for (const std::string& domain : setup_.Domains) {
      // Only a name with a dot can be published; literals and bare names are the machine's own.
      if (domain.empty() || domain[0] == '[' || domain.find('.') == std::string::npos) continue;
      Exchangers(domain);
      // Both outcomes are kept for Dmarc, which judges the domain's mail by them. So Spf and Dkim
      // have to run first, and each reports its own findings.
      const bool spf = Spf(domain);
      const bool dkim = Dkim(domain);
      Dmarc(domain, spf, dkim);
    }
    return std::move(findings_);
  }

 private:
  void Add(std::string name, std::string problem, std::vector<std::string> publish = {}) {
    findings_.push_back({std::move(name), std::move(problem), std::move(publish)});
  }

  // The addresses of a name, or none when no server answered.
  std::optional<std::vector<std::string>> Addresses(const std::string& name) {
    // An empty list means that a server answered and the name has no address; nullopt means that
    // nobody answered. If the A question is answered but the AAAA question is not, the A addresses
    // found so far are returned.
    std::vector<std::string> found;
    bool answered = false;
    for (TType type : {TType::kA, TType::kAaaa}) {
      TAuthDnsAnswer answer = dns_.Ask(name, type);
      // Unanswered once, the second question would wait out the same servers.
      if (answer.Status == TAuthDnsStatus::kTempFail) break;
      answered = true;
      found.insert(found.end(), answer.Records.begin(), answer.Records.end());
    }
    if (!answered) return std::nullopt;
    return found;
  }

  std::string AddressLine(const std::string& name, const std::string& address) {
    const std::optional<TAddress> parsed = TAddress::Parse(address);
    return name + ". IN " + (parsed && parsed->IsV6() ? "AAAA " : "A ") + address;
  }

  bool ServerAddresses() {
    const std::string& name = setup_.ServerName;
    const std::optional<std::vector<std::string>> found = Addresses(name);
    sending_ = setup_.Addresses;
    if (!found) {
      Add(name, std::string(NoAnswer) +
                    " for its addresses (named.ca and dns.conf name the "
                    "servers asked)");
      return false;
    }
    std::vector<std::string> publish;
    for (const std::string& address : setup_.Addresses) {
      const std::optional<TAddress> mine = TAddress::Parse(address);
      // Compared as parsed addresses and not as text, so that another spelling of the same IPv6
      // address still counts as listed.
      const bool listed = std::any_of(found->begin(), found->end(), [&](const std::string& a) {
        return TAddress::Parse(a) == mine;
      });
      if (!listed) publish.push_back(AddressLine(name, address));
    }
    // When sending addresses were given, `publish` holds a line for each of them here. When none
    // were, there is nothing to suggest, and the text asks for an address instead.
    if (found->empty()) {
      Add(name,
          "has no address (A or AAAA record), so exchangers can't check the HELO name" +
              std::string(setup_.Addresses.empty()
                              ? "; name the address this server sends from: pelmar check "
                                "--dns ADDRESS"
                              : ""),
          publish);
    } else if (!publish.empty()) {
      Add(name, "resolves to " + Joined(*found) + ", not to every sending address", publish);
    }
    // With no address given, those the DNS has for the server's name are taken as the sending
    // ones. The list stays empty when there are none of those either; then no reverse names are
    // checked, and Spf has nothing to test.
    if (sending_.empty()) sending_ = *found;
    return true;
  }

  void ReverseName(const std::string& address) {
    const std::optional<TAddress> parsed = TAddress::Parse(address);
    if (!parsed) {
      Add(address, "is no address");
      return;
    }
    const std::string reverse = parsed->ReverseName();
    const TAuthDnsAnswer answer = dns_.Ask(reverse, TType::kPtr);
    if (answer.Status == TAuthDnsStatus::kTempFail) {
      Add(address, std::string(NoAnswer) + " for its reverse name");
      return;
    }
    const std::vector<std::string> publish = {reverse + " IN PTR " + setup_.ServerName + "."};
    const char* who = " (the holder of the address publishes it: ask the provider)";
    // A name that doesn't exist and a name without PTR records both end here, as only an
    // unanswered question was sorted out above.
    if (answer.Records.empty()) {
      Add(address,
          "has no reverse name (PTR record); many exchangers refuse mail from such an address" +
              std::string(who),
          publish);
      return;
    }
    // An address may have several reverse names; one that equals the server's name is enough.
    const bool helo =
        std::any_of(answer.Records.begin(), answer.Records.end(),
                    [&](const std::string& n) { return SameName(n, setup_.ServerName); });
    if (!helo)
      Add(address,
          "has the reverse name " + Joined(answer.Records) + ", not the HELO name " +
              setup_.ServerName + who,
          publish);
  }

  // An exchanger is this server when it has the server's name or one of
  // the sending addresses.
  bool IsThisServer(const std::string& exchanger) {
    // The name is compared first, which saves the address questions in the plain case. An
    // exchanger whose addresses nobody answers for counts as another server.
    if (SameName(exchanger, setup_.ServerName)) return true;
    const std::optional<std::vector<std::string>> addresses = Addresses(exchanger);
    if (!addresses) return false;
    for (const std::string& address : *addresses)
      for (const std::string& mine : sending_)
        if (TAddress::Parse(address) == TAddress::Parse(mine)) return true;
    return false;
  }

  void Exchangers(const std::string& domain) {
    const TAuthDnsAnswer answer = dns_.Ask(domain, TType::kMx);
    const std::vector<std::string> publish = {domain + ". IN MX 10 " + setup_.ServerName + "."};
    switch (answer.Status) {
      case TAuthDnsStatus::kTempFail:
        Add(domain, std::string(NoAnswer) + " for its MX records");
        return;
      case TAuthDnsStatus::kNoName:
        Add(domain, "does not exist in the DNS", publish);
        return;
      case TAuthDnsStatus::kNoData:
        Add(domain, "has no MX record", publish);
        return;
      case TAuthDnsStatus::kFound:
        break;
    }
    // One exchanger that is this server is enough, so a domain with a backup exchanger elsewhere
    // gives no finding. The search stops at the first match and asks nothing about the rest.
    if (std::any_of(answer.Records.begin(), answer.Records.end(),
                    [this](const std::string& name) { return IsThisServer(name); }))
      return;
    Add(domain,
        "has MX records for " + Joined(answer.Records) + ", none of them this server (" +
            setup_.ServerName + ")",
        publish);
  }

  // The SPF terms that let the sending addresses send, leaving out those
  // `record` holds already.
  std::string SpfTerms(const std::vector<std::string>& addresses, const std::string& record = {}) {
    std::string terms;
    // Blanks at both ends let a term be searched for as a whole word, even as the last of the
    // record: a term ending in ".1" is then not taken for one ending in ".10".
    const std::string padded = " " + record + " ";
    for (const std::string& address : addresses) {
      const std::optional<TAddress> parsed = TAddress::Parse(address);
      if (!parsed) continue;
      const std::string term = (parsed->IsV6() ? " ip6:" : " ip4:") + parsed->Text();
      if (padded.find(term + " ") == std::string::npos) terms += term;
    }
    // The "a:" term is only for a new record when no address could be turned into a term. For an
    // existing record, no terms means that it already holds them all, and nothing is added.
    return terms.empty() && record.empty() ? " a:" + setup_.ServerName : terms;
  }

  // True when the domain's SPF record passes every sending address.
  bool Spf(const std::string& domain) {
    const TAuthDnsAnswer answer = dns_.Ask(domain, TType::kTxt);
    if (answer.Status == TAuthDnsStatus::kTempFail) {
      Add(domain, std::string(NoAnswer) + " for its TXT records");
      return false;
    }
    const std::vector<std::string> records = Matching(answer, IsSpfRecord);
    if (records.empty()) {
      Add(domain, "has no SPF record",
          {TxtRecordLine(domain + ".", "v=spf1" + SpfTerms(sending_) + " ~all")});
      return false;
    }
    // The terms go first, so they pass before anything else of the record is asked.
    auto mended = [&](const std::vector<std::string>& addresses) {
      // substr(6) is the old record after its "v=spf1", with the blank that follows: "v=spf1 mx
      // -all" becomes "v=spf1", the new terms, then " mx -all". SPF takes the first term that
      // matches, so terms put after "-all" would never be reached.
      return std::vector<std::string>{TxtRecordLine(
          domain + ".", "v=spf1" + SpfTerms(addresses, records[0]) + records[0].substr(6))};
    };
    // The suggested line is built on the first record alone; what the others held is not merged
    // into it.
    if (records.size() > 1) {
      Add(domain,
          "has " + std::to_string(records.size()) +
              " SPF records, which receivers take as a permanent error; publish one",
          mended(sending_));
      return false;
    }
    std::vector<std::string> refused;
    std::string outcome;
    for (const std::string& address : sending_) {
      // Asks as a receiver would for mail from postmaster at the domain, with the server's name as
      // HELO, once for each sending address.
      const TSpfOutcome result =
          CheckSpf(dns_, address, domain, "postmaster@" + domain, setup_.ServerName);
      if (result.Result == TSpfResult::kPass) continue;
      refused.push_back(address);
      // The finding quotes the result of the first refused address only, even when others fail for
      // another reason; the list of addresses names them all.
      if (outcome.empty())
        outcome = std::string(SpfResultName(result.Result)) +
                  (result.Problem.empty() ? "" : " (" + result.Problem + ")");
    }
    // With no sending address nothing was tested, so the result is false and no finding is added.
    if (refused.empty()) return !sending_.empty();
    Add(domain, "has an SPF record that gives " + outcome + " for " + Joined(refused),
        mended(refused));
    return false;
  }

  // True when a key the domain's mail is signed with is published.
  bool Dkim(const std::string& domain) {
    const std::vector<TDkimSigningKey> keys = keys_.For(domain);
    if (keys.empty()) {
      Add(domain,
          "has no DKIM key, so its mail leaves unsigned; make one with pelmar dkim keygen " +
              domain);
      return false;
    }
    // One usable key is enough for a pass, as one good signature satisfies DMARC. The others are
    // still checked, and each gets a finding of its own.
    bool published = false;
    for (const TDkimSigningKey& key : keys) {
      const std::string name = key.Selector + "._domainkey." + domain;
      const TAuthDnsAnswer answer = dns_.Ask(name, TType::kTxt);
      if (answer.Status == TAuthDnsStatus::kTempFail) {
        Add(name, std::string(NoAnswer) + " for its DKIM key");
        // An unanswered question says nothing about the key, so no record is suggested for it, and
        // the remaining keys are still asked for.
        continue;
      }
      const std::string problem = KeyProblem(key, answer.Records);
      if (problem.empty()) {
        published = true;
        continue;
      }
      Add(name, problem, {DkimRecordLine(key)});
    }
    return published;
  }

  // Gives the text of the first problem found, or an empty string when the one published record
  // carries this key. The number of records is settled first, since the later tests look at
  // records[0] alone.
  static std::string KeyProblem(const TDkimSigningKey& key,
                                const std::vector<std::string>& records) {
    const std::string file = "dkim/" + key.Domain + "/" + key.Selector + ".pem";
    if (records.empty()) return "has no DKIM key record, so the signatures of " + file + " fail";
    if (records.size() > 1)
      return "has " + std::to_string(records.size()) +
             " TXT records; a receiver may take any of them for the key of " + file;
    TDkimKeyRecord published, mine;
    if (!ParseDkimKey(records[0], published)) return "has a DKIM key record that can't be read";
    // An empty public key is how a DKIM record revokes a key. Tested before the comparison, which
    // would otherwise report it as another key.
    if (published.PublicKey.empty()) return "has a DKIM key record that revokes the key";
    // The server's own key is written as a record and parsed back, so that both sides are compared
    // in the same parsed form. The order of tags or extra tags in the published text then make no
    // difference.
    if (!ParseDkimKey(KeyRecord(key), mine) || published.Type != mine.Type ||
        published.PublicKey != mine.PublicKey)
      return "has another DKIM key than " + file;
    return {};
  }

  void Dmarc(const std::string& domain, bool spf, bool dkim) {
    const std::string name = "_dmarc." + domain;
    const TAuthDnsAnswer answer = dns_.Ask(name, TType::kTxt);
    if (answer.Status == TAuthDnsStatus::kTempFail) {
      Add(name, std::string(NoAnswer) + " for its DMARC record");
      return;
    }
    const std::vector<std::string> publish = {
        TxtRecordLine(name + ".", "v=DMARC1; p=none; rua=mailto:postmaster@" + domain)};
    // No matching record is not yet a finding: the code goes on to CheckDmarc, since the
    // organisational domain's record may cover this one.
    const std::vector<std::string> records = Matching(answer, IsDmarcRecord);
    TDmarcRecord record;
    if (records.size() > 1) {
      Add(name,
          "has " + std::to_string(records.size()) +
              " DMARC records, so receivers take none of them; publish one",
          publish);
      return;
    }
    if (records.size() == 1 && !ParseDmarcRecord(records[0], record)) {
      Add(name, "has a DMARC record that can't be read (p=none, quarantine or reject is wanted)",
          publish);
      return;
    }
    // What a receiver makes of mail from here: the record of the domain or
    // of its organisational domain, with the SPF and DKIM outcomes found.
    TDmarcInput input;
    input.FromDomains = {domain};
    input.SpfDomain = domain;
    // Whatever kept Spf from returning true counts as a failure here, an unanswered question
    // included, so the outcome errs towards reporting.
    input.Spf = spf ? TSpfResult::kPass : TSpfResult::kFail;
    if (dkim) input.DkimPassDomains = {domain};
    const TDmarcOutcome outcome = CheckDmarc(dns_, input, 0);
    // A missing record is reported under the "_dmarc" name with a line to publish. A failure is
    // reported only when the policy is quarantine or reject, as p=none asks receivers to take no
    // action. It goes under the domain without a line, since the mending belongs to the SPF and
    // DKIM findings.
    if (outcome.Result == TDmarcResult::kNone) {
      Add(name, "has no DMARC record (the large providers want one)", publish);
    } else if (outcome.Result == TDmarcResult::kFail && outcome.Policy != TDmarcPolicy::kNone) {
      Add(domain, std::string("fails its DMARC policy p=") + DmarcPolicyName(outcome.Policy) +
                      " for mail from this server: " + outcome.Reason +
                      " (mend the SPF or DKIM records above)");
    }
  }

  TAuthDns& dns_;
  const TDeliverabilitySetup& setup_;
  const TDkimKeys& keys_;
  std::vector<std::string> sending_;
  std::vector<TDnsFinding> findings_;
};

}  // namespace

std::vector<TDnsFinding> CheckDeliverability(TAuthDns& dns, const TDeliverabilitySetup& setup,
                                             const TDkimKeys& keys) {
  // The object lives only for this statement; Run moves the findings out of it, so the result
  // doesn't depend on it.
  return TDeliverability(dns, setup, keys).Run();
}

}  // namespace pelmar
