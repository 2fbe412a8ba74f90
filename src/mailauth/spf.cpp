// SPF evaluation (check_host). See spf.h.
#include "mailauth/spf.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "foundation/asciicase.h"
#include "foundation/format.h"

namespace pelmar {
namespace {

using TType = TAuthDns::TType;

// Longest domain name a query may use; longer expansions lose labels on the left.
constexpr size_t kMaxDomain = 253;
constexpr size_t kMaxLabel = 63;

// An IPv4 address uses the first four bytes and leaves the other twelve zero, so whole arrays can
// be compared within one family.
struct TIp {
  bool V6 = false;
  std::array<uint8_t, 16> Bytes{};
};

bool ParseIp4(std::string_view text, TIp& out) {
  // inet_pton takes only the strict dotted quad: no octal, no short forms.
  const std::string copy(text);
  out = TIp{};
  return ::inet_pton(AF_INET, copy.c_str(), out.Bytes.data()) == 1;
}

bool ParseIp6(std::string_view text, TIp& out) {
  const std::string copy(text);
  out = TIp{};
  out.V6 = true;
  return ::inet_pton(AF_INET6, copy.c_str(), out.Bytes.data()) == 1;
}

// A client address; an IPv4-mapped IPv6 address counts as the IPv4 one.
bool ParseClient(std::string_view text, TIp& out) {
  if (ParseIp4(text, out)) return true;
  if (!ParseIp6(text, out)) return false;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, out.Bytes.begin())) {
    TIp v4;
    std::copy(out.Bytes.begin() + 12, out.Bytes.end(), v4.Bytes.begin());
    out = v4;
  }
  return true;
}

// Compares the leading `bits` bits byte by byte. Addresses of different families never match, and
// a length of 0 matches every address of the same family. `bits` must not exceed the address size,
// which ParseNumber's limits of 32 and 128 ensure.
bool InNetwork(const TIp& ip, const TIp& net, int bits) {
  if (ip.V6 != net.V6) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // For /20 the masks are 0xff, 0xff and, with 4 bits left, 0xff << 4 cut to 0xf0; the cast
    // drops the bits above the byte.
    const auto mask = static_cast<uint8_t>(bits >= 8 ? 0xff : 0xff << (8 - bits));
    if ((ip.Bytes[i] & mask) != (net.Bytes[i] & mask)) return false;
  }
  return true;
}

bool SameDomain(std::string_view a, std::string_view b) {
  while (!a.empty() && a.back() == '.') a.remove_suffix(1);
  while (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return AsciiLower(a) == AsciiLower(b);
}

// `name` is `domain` or lies below it.
bool WithinDomain(std::string_view name, std::string_view domain) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (SameDomain(name, domain)) return true;
  // The byte before the suffix must be a dot: "mail.example.com" lies within "example.com", but
  // "badexample.com" has a 'd' there and does not.
  return name.size() > domain.size() && name[name.size() - domain.size() - 1] == '.' &&
         SameDomain(name.substr(name.size() - domain.size()), domain);
}

// A name that can be asked: labels of 1 to 63 bytes, more than one of
// them (a final dot aside).
bool QueryableDomain(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxDomain) return false;
  size_t labels = 0, start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const size_t length = (dot == std::string_view::npos ? name.size() : dot) - start;
    // A length of 0 catches a leading dot and two dots in a row; a single final dot has been taken
    // off already.
    if (length == 0 || length > kMaxLabel) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels > 1;
}

// Drops labels on the left until the name fits a query.
std::string FitDomain(std::string name) {
  while (name.size() > kMaxDomain) {
    const size_t dot = name.find('.');
    // A single label that is still too long can't be shortened this way; it is returned as it is
    // and QueryableDomain refuses it later.
    if (dot == std::string::npos) break;
    name.erase(0, dot + 1);
  }
  return name;
}

bool Alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// toplabel: letters, digits and inner hyphens, not digits alone.
bool TopLabel(std::string_view label) {
  if (label.empty() || label.front() == '-' || label.back() == '-') return false;
  bool letter = false;
  for (char c : label) {
    if (!Alnum(c) && c != '-') return false;
    // A hyphen counts as well as a letter, so "1-2" is accepted while "12" is not.
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '-') letter = true;
  }
  return letter;
}

constexpr std::string_view kDelimiters = ".-+,/_=";

// One parsed "%{...}" expansion.
struct TMacro {
  char Letter = 0;  // lower case
  bool Escape = false;
  int Keep = 0;  // rightmost parts kept; 0 for all
  bool Reverse = false;
  std::string Delimiters;
};

enum class TPiece { kText, kMacro };

// Parses the expansion starting at text[at] == '%'; the position after it,
// or npos for a bad one. `literal` gets the text of "%%", "%_", "%-".
size_t ParseMacro(std::string_view text, size_t at, bool forExp, TMacro& macro,
                  std::string& literal) {
  // For a literal `macro` is left untouched, so a caller that tells the two apart by Letter must
  // pass in a fresh TMacro, as Expand does.
  literal.clear();
  if (at + 1 >= text.size()) return std::string_view::npos;
  const char next = text[at + 1];
  if (next == '%' || next == '_' || next == '-') {
    literal = next == '%' ? "%" : next == '_' ? " " : "%20";
    return at + 2;
  }
  if (next != '{') return std::string_view::npos;
  size_t i = at + 2;
  if (i >= text.size()) return std::string_view::npos;
  const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  // The letters c, r and t are accepted only in explanation text; in a domain they make the
  // expansion a bad one.
  const std::string_view letters = forExp ? "slodiphvcrt" : "slodiphv";
  if (letters.find(letter) == std::string_view::npos) return std::string_view::npos;
  macro = TMacro{};
  macro.Letter = letter;
  // An upper-case letter asks for the same value in URL-escaped form, which is why the case is
  // noted before only the small letter is kept.
  macro.Escape = std::isupper(static_cast<unsigned char>(text[i])) != 0;
  ++i;
  size_t digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // The cap on digits keeps Keep at 999 or less, so it can't overflow.
    if (++digits > 3) return std::string_view::npos;
    macro.Keep = macro.Keep * 10 + (text[i] - '0');
    ++i;
  }
  // "%{d0}" is refused: Keep 0 stands for "all parts" inside the program and must not come from
  // the record.
  if (digits > 0 && macro.Keep == 0) return std::string_view::npos;
  if (i < text.size() && (text[i] == 'r' || text[i] == 'R')) {
    macro.Reverse = true;
    ++i;
  }
  // Delimiters follow the digits and the "r", so "%{l1r+}" gives Letter 'l', Keep 1, Reverse true
  // and Delimiters "+". Any other order fails at the check for '}'.
  while (i < text.size() && kDelimiters.find(text[i]) != std::string_view::npos)
    macro.Delimiters += text[i++];
  if (i >= text.size() || text[i] != '}') return std::string_view::npos;
  return i + 1;
}

// Checks the syntax without computing any macro value, so a whole record can be refused before a
// term is evaluated or a macro asks the DNS.
bool ValidMacroString(std::string_view text, bool forExp) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '%') {
      TMacro macro;
      std::string literal;
      i = ParseMacro(text, i, forExp, macro, literal);
      if (i == std::string_view::npos) return false;
      continue;
    }
    // macro-literal: visible ASCII but "%" (explanations may hold blanks).
    if (c < 0x21 || c > 0x7e) {
      if (!(forExp && c == ' ')) return false;
    }
    ++i;
  }
  return true;
}

// domain-domainArg: a macro-string ending in a macro or in "." toplabel ["."].
bool ValidDomainArg(std::string_view domainArg) {
  if (domainArg.empty() || !ValidMacroString(domainArg, false)) return false;
  std::string_view end = domainArg;
  if (end.back() == '}') return true;
  if (end.size() >= 2 && end[end.size() - 2] == '%') {
    const char c = end.back();
    if (c == '%' || c == '_' || c == '-') {
      // "%%" at the end is a macro only when its "%" is not itself escaped.
      size_t percents = 0;
      for (size_t i = end.size() - 1; i-- > 0 && end[i] == '%';) ++percents;
      if (c != '%' || percents % 2 == 1) return true;
    }
  }
  // One final dot is allowed, so the label checked is the one before it: "example.com." is judged
  // by "com". A text with no other dot, such as "localhost", is refused.
  if (end.back() == '.') end.remove_suffix(1);
  const size_t dot = end.rfind('.');
  if (dot == std::string_view::npos) return false;
  return TopLabel(end.substr(dot + 1));
}

bool ValidName(std::string_view name) {
  if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  for (char c : name)
    if (!Alnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

bool ParseNumber(std::string_view text, int max, int& out) {
  // Leading zeros are refused, though "0" itself is a valid prefix length. The size limit keeps
  // the sum below 1000.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return false;
  out = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    out = out * 10 + (c - '0');
  }
  return out <= max;
}

enum class TMech { kAll, kInclude, kA, kMx, kPtr, kIp4, kIp6, kExists };

// One mechanism as ParseMechanism leaves it. Without a sign the qualifier is a pass, and without a
// prefix length the whole address must match.
struct TTerm {
  TSpfResult Qualifier = TSpfResult::kPass;
  TMech Mech = TMech::kAll;
  std::string DomainArg;  // domain-domainArg; empty for the current domain
  TIp Network;
  int Cidr4 = 32;
  int Cidr6 = 128;
};

// Terms keep the order of the record, which decides the outcome since the first match wins. The
// modifiers are held apart because their place in the record has no effect.
struct TRecord {
  std::vector<TTerm> Terms;
  std::optional<std::string> Redirect;
  std::optional<std::string> Exp;
};

bool ParseDualCidr(std::string_view text, TTerm& term);

// Where the dual-cidr-length at the end of an a or mx argument begins
// (npos for none); a domain-domainArg may itself hold "/".
size_t CidrStart(std::string_view text) {
  for (size_t slash = text.find('/'); slash != std::string_view::npos;
       slash = text.find('/', slash + 1)) {
    TTerm probe;
    // Tries each slash until everything after it reads as a prefix. In "%{d/}/24" the first slash
    // leaves "/}/24", which fails, and the second leaves "/24", so the domain part is "%{d/}".
    if (ParseDualCidr(text.substr(slash), probe)) return slash;
  }
  return std::string_view::npos;
}

// "/n4", "//n6" or "/n4//n6".
bool ParseDualCidr(std::string_view text, TTerm& term) {
  // No prefix at all is valid and leaves the defaults 32 and 128 in the term.
  if (text.empty()) return true;
  if (text.substr(0, 2) == "//") return ParseNumber(text.substr(2), 128, term.Cidr6);
  if (text[0] != '/') return false;
  text.remove_prefix(1);
  // "/24//64" is "24//64" by now, so the part before "//" sets Cidr4 to 24 and the part after it
  // sets Cidr6 to 64. With "/24" alone, `six` is npos and the whole rest is the IPv4 length.
  const size_t six = text.find("//");
  if (!ParseNumber(text.substr(0, six), 32, term.Cidr4)) return false;
  return six == std::string_view::npos || ParseNumber(text.substr(six + 2), 128, term.Cidr6);
}

// Cuts the word into sign, name, argument and prefix, then checks which of these the mechanism
// allows. On false `term` may be half filled, and ParseRecord drops it.
bool ParseMechanism(std::string_view text, TTerm& term) {
  static constexpr std::pair<std::string_view, TSpfResult> kQualifiers[] = {
      {"+", TSpfResult::kPass},
      {"-", TSpfResult::kFail},
      {"~", TSpfResult::kSoftFail},
      {"?", TSpfResult::kNeutral}};
  for (const auto& [sign, result] : kQualifiers)
    if (text.substr(0, 1) == sign) {
      term.Qualifier = result;
      text.remove_prefix(1);
      break;
    }
  size_t nameEnd = 0;
  while (nameEnd < text.size() && text[nameEnd] != ':' && text[nameEnd] != '/') ++nameEnd;
  const std::string name = AsciiLower(text.substr(0, nameEnd));
  std::string_view rest = text.substr(nameEnd);
  std::string_view domainArg;
  if (!rest.empty() && rest[0] == ':') {
    rest.remove_prefix(1);
    // The address of ip4 and ip6 holds no macros, so its first slash starts the prefix; other
    // arguments may have slashes inside a macro and need CidrStart.
    const size_t cidr = (name == "ip4" || name == "ip6") ? rest.find('/') : CidrStart(rest);
    domainArg = rest.substr(0, cidr);
    rest = cidr == std::string_view::npos ? std::string_view() : rest.substr(cidr);
    // A colon promises an argument, so "a:" and "a:/24" are syntax errors and are not read as the
    // current domain.
    if (domainArg.empty()) return false;
  }
  if (name == "all") {
    term.Mech = TMech::kAll;
    return domainArg.empty() && rest.empty() && nameEnd == text.size();
  }
  if (name == "ip4" || name == "ip6") {
    const bool six = name == "ip6";
    term.Mech = six ? TMech::kIp6 : TMech::kIp4;
    if (domainArg.empty() ||
        !(six ? ParseIp6(domainArg, term.Network) : ParseIp4(domainArg, term.Network)))
      return false;
    if (rest.empty()) return true;
    // These mechanisms take a single prefix length for their own family, so a second slash, as in
    // "//64", fails in ParseNumber.
    return rest[0] == '/' &&
           ParseNumber(rest.substr(1), six ? 128 : 32, six ? term.Cidr6 : term.Cidr4);
  }
  if (!domainArg.empty() && !ValidDomainArg(domainArg)) return false;
  term.DomainArg = std::string(domainArg);
  if (name == "include" || name == "exists") {
    term.Mech = name == "include" ? TMech::kInclude : TMech::kExists;
    return !domainArg.empty() && rest.empty();
  }
  if (name == "ptr") {
    term.Mech = TMech::kPtr;
    return rest.empty();
  }
  if (name == "a" || name == "mx") {
    term.Mech = name == "a" ? TMech::kA : TMech::kMx;
    return ParseDualCidr(rest, term);
  }
  return false;
}

// The record without its "v=spf1"; false on any syntax error.
bool ParseRecord(std::string_view text, TRecord& record, std::string& problem) {
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(at, end - at);
    at = end;
    const size_t equals = word.find('=');
    const size_t mark = word.find_first_of(":/");
    // A word is a modifier only if its '=' comes before any ':' or '/'. In
    // "exists:%{l=}.example.com" the '=' is a macro delimiter behind the colon, so the word goes
    // to ParseMechanism.
    if (equals != std::string_view::npos && (mark == std::string_view::npos || equals < mark) &&
        ValidName(word.substr(0, equals))) {
      const std::string name = AsciiLower(word.substr(0, equals));
      const std::string_view value = word.substr(equals + 1);
      if (name == "redirect" || name == "exp") {
        std::optional<std::string>& slot = name == "redirect" ? record.Redirect : record.Exp;
        // A second redirect= or exp= is an error even when it repeats the same value.
        if (slot || !ValidDomainArg(value)) {
          problem = "bad or repeated " + name + " modifier";
          return false;
        }
        slot = std::string(value);
      } else if (!ValidMacroString(value, false)) {
        problem = "bad modifier " + std::string(word);
        return false;
      }
      continue;
    }
    TTerm term;
    if (!ParseMechanism(word, term)) {
      problem = "bad mechanism " + std::string(word);
      return false;
    }
    record.Terms.push_back(std::move(term));
  }
  return true;
}

bool IsSpfRecord(std::string_view text) {
  return text.size() >= 6 && AsciiLower(text.substr(0, 6)) == "v=spf1" &&
         (text.size() == 6 || text[6] == ' ');
}

std::string ReverseName(const TIp& ip) {
  std::string out;
  if (!ip.V6) {
    for (int i = 3; i >= 0; --i) out += Format("%u.", ip.Bytes[i]);
    return out + "in-addr.arpa";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    out += kHex[ip.Bytes[i] & 0xf];
    out += '.';
    out += kHex[ip.Bytes[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

std::string IpText(const TIp& ip) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(ip.V6 ? AF_INET6 : AF_INET, ip.Bytes.data(), text, sizeof text);
  return text;
}

// The "i" macro: dotted quad, or dotted nibbles for IPv6.
std::string MacroIp(const TIp& ip) {
  if (!ip.V6) return IpText(ip);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : ip.Bytes) {
    if (!out.empty()) out += '.';
    out += kHex[b >> 4];
    out += '.';
    out += kHex[b & 0xf];
  }
  return out;
}

std::string UrlEscape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (Alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') out += c;
    else out += Format("%%%02X", c);
  }
  return out;
}

enum class TMatch { kNo, kYes, kTempError, kPermError };

// One check of one client and sender. The counters and problem_ are members so that included and
// redirected records, evaluated by recursion, draw on the same limits. Nothing resets them, so
// CheckSpf makes a new object for each check.
class TSpfCheck {
 public:
  TSpfCheck(TAuthDns& dns, const TIp& ip, const std::string& sender, const std::string& helo)
      : dns_(dns), ip_(ip), helo_(helo) {
    const size_t at = sender.rfind('@');
    local_ = at == std::string::npos || at == 0 ? "postmaster" : sender.substr(0, at);
    senderDomain_ = at == std::string::npos ? sender : sender.substr(at + 1);
    sender_ = local_ + "@" + senderDomain_;
  }

  TSpfOutcome Run(const std::string& domain) {
    TSpfOutcome out;
    out.Result = CheckHost(domain, true, out.Explanation);
    if (out.Result != TSpfResult::kFail) out.Explanation.clear();
    out.Problem = problem_;
    return out;
  }

 private:
  // One record's evaluation; `withExp` for the records whose exp= counts.
  TSpfResult CheckHost(const std::string& domain, bool withExp, std::string& explanation) {
    // A name that can't be asked counts as a domain without a record. MatchInclude and the
    // redirect step below turn that kNone into a permanent error.
    if (!QueryableDomain(domain)) return TSpfResult::kNone;
    TAuthDnsAnswer answer = dns_.Ask(domain, TType::kTxt);
    if (answer.Status == TAuthDnsStatus::kTempFail) {
      problem_ = "no answer for the record of " + domain;
      return TSpfResult::kTempError;
    }
    const std::string* found = nullptr;
    // Other TXT records at the name are passed over. The loop goes on after the first SPF record,
    // because a second one makes the result an error whatever either of them says.
    for (const std::string& text : answer.Records) {
      if (!IsSpfRecord(text)) continue;
      if (found) {
        problem_ = "more than one record for " + domain;
        return TSpfResult::kPermError;
      }
      found = &text;
    }
    if (!found) return TSpfResult::kNone;
    TRecord record;
    // The first six bytes are "v=spf1", as IsSpfRecord has checked; ParseRecord skips the blank
    // after them.
    if (!ParseRecord(std::string_view(*found).substr(6), record, problem_))
      return TSpfResult::kPermError;
    for (const TTerm& term : record.Terms) {
      switch (Match(term, domain)) {
        case TMatch::kNo:
          // Inside the switch this continues the loop over the terms, so only a term that doesn't
          // match lets the next one be tried.
          continue;
        case TMatch::kTempError:
          return TSpfResult::kTempError;
        case TMatch::kPermError:
          return TSpfResult::kPermError;
        case TMatch::kYes:
          // The explanation is fetched only when a "-" term decides and the caller wants it, so
          // other results cost no query for it.
          if (term.Qualifier == TSpfResult::kFail && withExp && record.Exp)
            explanation = Explain(*record.Exp, domain);
          return term.Qualifier;
      }
    }
    // Reached only when no term matched. An "all" term matches every client, so a record holding
    // one never gets as far as its redirect=.
    if (!record.Redirect) return TSpfResult::kNeutral;
    // A redirect counts against the same limit as the terms, which also ends a chain of records
    // that redirect to each other.
    if (!CountDnsTerm()) return TSpfResult::kPermError;
    std::optional<std::string> target = ExpandDomain(*record.Redirect, domain);
    if (!target) return TSpfResult::kPermError;
    // The target's result becomes the result of this record, and `withExp` is handed on, so the
    // exp= that counts is the one in the target's record.
    const TSpfResult result = CheckHost(*target, withExp, explanation);
    if (result == TSpfResult::kNone) {
      problem_ = "redirect to " + *target + " finds no record";
      return TSpfResult::kPermError;
    }
    return result;
  }

  // Counts terms, not queries, over the whole check including nested records. Each include and
  // redirect passes through here, so the limit bounds the depth of the recursion too.
  bool CountDnsTerm() {
    if (++dnsTerms_ <= kMaxDnsTerms) return true;
    problem_ = "more than 10 terms that ask the DNS";
    return false;
  }

  // A lookup of a term: counts it as void when it found nothing.
  TAuthDnsAnswer AskTerm(const std::string& name, TType type, bool& tooManyVoid) {
    TAuthDnsAnswer answer;
    if (QueryableDomain(name)) answer = dns_.Ask(name, type);
    else answer.Status = TAuthDnsStatus::kNoName;
    if (answer.Status == TAuthDnsStatus::kNoData || answer.Status == TAuthDnsStatus::kNoName ||
        (answer.Status == TAuthDnsStatus::kFound && answer.Records.empty())) {
      if (++voids_ > kMaxVoidLookups) {
        problem_ = "more than 2 lookups that found nothing";
        tooManyVoid = true;
      }
    }
    return answer;
  }

  TType AddressType() const { return ip_.V6 ? TType::kAaaa : TType::kA; }

  // Whether one of the addresses is the client's, under the term's prefix.
  bool AnyMatches(const std::vector<std::string>& addresses, const TTerm& term) const {
    for (const std::string& text : addresses) {
      TIp address;
      // Parsed in the client's own family, so an address of the other family or an unreadable one
      // is passed over.
      if (!(ip_.V6 ? ParseIp6(text, address) : ParseIp4(text, address))) continue;
      if (InNetwork(ip_, address, ip_.V6 ? term.Cidr6 : term.Cidr4)) return true;
    }
    return false;
  }

  // Decides one term without its qualifier, which CheckHost applies. The terms all, ip4 and ip6
  // are settled first because they ask no DNS and so must not use up the limit.
  TMatch Match(const TTerm& term, const std::string& domain) {
    switch (term.Mech) {
      case TMech::kAll:
        return TMatch::kYes;
      case TMech::kIp4:
        // The network is IPv4 here, so for an IPv6 client InNetwork says no and the evaluation
        // goes on.
        return InNetwork(ip_, term.Network, term.Cidr4) ? TMatch::kYes : TMatch::kNo;
      case TMech::kIp6:
        return InNetwork(ip_, term.Network, term.Cidr6) ? TMatch::kYes : TMatch::kNo;
      default:
        break;
    }
    // Counted before the target is expanded, so a term beyond the limit sends no query, not even
    // one for a "%{p}" in its argument.
    if (!CountDnsTerm()) return TMatch::kPermError;
    std::optional<std::string> target = term.DomainArg.empty()
                                            ? std::optional<std::string>(domain)
                                            : ExpandDomain(term.DomainArg, domain);
    if (!target) return TMatch::kPermError;
    bool tooManyVoid = false;
    switch (term.Mech) {
      case TMech::kInclude:
        return MatchInclude(*target);
      case TMech::kA: {
        TAuthDnsAnswer answer = AskTerm(*target, AddressType(), tooManyVoid);
        if (tooManyVoid) return TMatch::kPermError;
        if (answer.Status == TAuthDnsStatus::kTempFail) return TMatch::kTempError;
        return AnyMatches(answer.Records, term) ? TMatch::kYes : TMatch::kNo;
      }
      case TMech::kMx:
        return MatchMx(*target, term);
      case TMech::kPtr: {
        const std::string name = ValidatedName(*target);
        return !name.empty() ? TMatch::kYes : TMatch::kNo;
      }
      case TMech::kExists: {
        // Asks for an A record even when the client has an IPv6 address: only the existence of the
        // name matters, and the address itself is not looked at.
        TAuthDnsAnswer answer = AskTerm(*target, TType::kA, tooManyVoid);
        if (tooManyVoid) return TMatch::kPermError;
        if (answer.Status == TAuthDnsStatus::kTempFail) return TMatch::kTempError;
        return answer.Records.empty() ? TMatch::kNo : TMatch::kYes;
      }
      default:
        return TMatch::kNo;
    }
  }

  // An included record matches only if it gives a pass. Its fail, softfail and neutral all mean
  // "no match", so a "-all" in there doesn't reject the message but hands the decision back to the
  // including record.
  TMatch MatchInclude(const std::string& target) {
    std::string ignored;
    // Passing false keeps an included record from supplying the explanation; `ignored` is there
    // only to fill the parameter.
    switch (CheckHost(target, false, ignored)) {
      case TSpfResult::kPass:
        return TMatch::kYes;
      case TSpfResult::kTempError:
        return TMatch::kTempError;
      case TSpfResult::kPermError:
        return TMatch::kPermError;
      case TSpfResult::kNone:
        problem_ = "include of " + target + " finds no record";
        return TMatch::kPermError;
      default:
        return TMatch::kNo;
    }
  }

  TMatch MatchMx(const std::string& target, const TTerm& term) {
    bool tooManyVoid = false;
    TAuthDnsAnswer mx = AskTerm(target, TType::kMx, tooManyVoid);
    if (tooManyVoid) return TMatch::kPermError;
    if (mx.Status == TAuthDnsStatus::kTempFail) return TMatch::kTempError;
    // Checked before any host is looked up, so an overlong list is refused without sending an
    // address query.
    if (mx.Records.size() > static_cast<size_t>(kMaxMxNames)) {
      problem_ = "more than 10 exchangers for " + target;
      return TMatch::kPermError;
    }
    for (const std::string& host : mx.Records) {
      // Goes straight to the DNS instead of through AskTerm, so a host without addresses is just
      // no match and adds nothing to the void count.
      TAuthDnsAnswer addresses = dns_.Ask(host, AddressType());
      if (addresses.Status == TAuthDnsStatus::kTempFail) return TMatch::kTempError;
      if (AnyMatches(addresses.Records, term)) return TMatch::kYes;
    }
    return TMatch::kNo;
  }

  // The first name of the client's reverse names whose addresses hold the
  // client and that lies within `within` (any, when empty); DNS errors
  // only make a name not count.
  std::string ValidatedName(const std::string& within) {
    TAuthDnsAnswer names = dns_.Ask(ReverseName(ip_), TType::kPtr);
    std::string fallback;
    int checked = 0;
    for (const std::string& name : names.Records) {
      // Names passed over by the domain test below count towards this limit too. Reaching it ends
      // the search without an error.
      if (++checked > kMaxPtrNames) break;
      if (!within.empty() && !WithinDomain(name, within)) continue;
      TAuthDnsAnswer addresses = dns_.Ask(name, AddressType());
      for (const std::string& text : addresses.Records) {
        TIp address;
        // A reverse name is set by whoever runs the address block, so it counts only when its own
        // address records lead back to the client. The whole address must be equal; no prefix
        // length applies.
        if ((ip_.V6 ? ParseIp6(text, address) : ParseIp4(text, address)) &&
            address.Bytes == ip_.Bytes)
          return name;
      }
    }
    return fallback;
  }

  // Used where the result becomes a DNS name: the length is cut to fit only after all macros are
  // filled in. Explanation text goes through Expand directly and is not shortened.
  std::optional<std::string> ExpandDomain(const std::string& domainArg, const std::string& domain) {
    std::optional<std::string> out = Expand(domainArg, domain, false);
    if (!out) return out;
    return FitDomain(std::move(*out));
  }

  // `domain` is the one whose record is being evaluated, so "%{d}" changes inside an include or
  // redirect, while "%{o}" stays the sender's domain throughout.
  std::string MacroValue(char letter, const std::string& domain) {
    switch (letter) {
      case 's':
        return sender_;
      case 'l':
        return local_;
      case 'o':
        return senderDomain_;
      case 'd':
        return domain;
      case 'i':
        return MacroIp(ip_);
      case 'p': {
        // Prefers a validated name at or below the current domain, then takes any validated one.
        // ValidatedName starts anew each time, so the reverse lookup may be asked twice.
        std::string name = ValidatedName(domain);
        if (name.empty()) name = ValidatedName("");
        return name.empty() ? "unknown" : name;
      }
      case 'v':
        return ip_.V6 ? "ip6" : "in-addr";
      case 'h':
        return helo_;
      case 'c':
        return IpText(ip_);
      case 'r':
        return "unknown";
      case 't':
        return std::to_string(static_cast<long long>(std::time(nullptr)));
    }
    return {};
  }

  std::optional<std::string> Expand(std::string_view text, const std::string& domain, bool forExp) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
      if (text[i] != '%') {
        out += text[i++];
        continue;
      }
      TMacro macro;
      std::string literal;
      i = ParseMacro(text, i, forExp, macro, literal);
      if (i == std::string_view::npos) return std::nullopt;
      // `macro` is new in each turn, so Letter is still 0 exactly when ParseMacro found "%%", "%_"
      // or "%-" and put its text in `literal`.
      if (macro.Letter == 0) {
        out += literal;
        continue;
      }
      out += Transform(MacroValue(macro.Letter, domain), macro);
      macro.Letter = 0;
    }
    return out;
  }

  // Splits at the delimiters, reverses, keeps the rightmost parts and joins them with dots, in
  // that order. For "user+tag" under "%{l1r+}" the parts are user and tag, reversed tag and user,
  // and the one kept is "user".
  static std::string Transform(const std::string& value, const TMacro& macro) {
    const std::string delimiters = macro.Delimiters.empty() ? "." : macro.Delimiters;
    // Starts with one empty part, so parts.back() is valid from the first character on and an
    // empty value gives an empty result.
    std::vector<std::string> parts(1);
    for (char c : value) {
      if (delimiters.find(c) != std::string::npos) parts.emplace_back();
      else parts.back() += c;
    }
    if (macro.Reverse) std::reverse(parts.begin(), parts.end());
    size_t first = 0;
    // Asking for more parts than there are keeps them all, so "%{d5}" of "example.com" is
    // "example.com".
    if (macro.Keep > 0 && parts.size() > static_cast<size_t>(macro.Keep))
      first = parts.size() - static_cast<size_t>(macro.Keep);
    std::string out;
    for (size_t i = first; i < parts.size(); ++i) {
      if (i > first) out += '.';
      out += parts[i];
    }
    // Escaping comes last and covers the joined text; the dots put in above are left alone by
    // UrlEscape.
    return macro.Escape ? UrlEscape(out) : out;
  }

  // The text of an exp= record, expanded; empty when there is none to be
  // had or it holds anything but printable ASCII.
  std::string Explain(const std::string& domainArg, const std::string& domain) {
    std::optional<std::string> name = ExpandDomain(domainArg, domain);
    if (!name || !QueryableDomain(*name)) return {};
    TAuthDnsAnswer answer = dns_.Ask(*name, TType::kTxt);
    if (answer.Status != TAuthDnsStatus::kFound || answer.Records.size() != 1) return {};
    const std::string& text = answer.Records[0];
    for (unsigned char c : text)
      if (c < 0x20 || c > 0x7e) return {};
    // Passing true allows the letters c, r and t, which stand only in explanations; a malformed
    // macro in the text drops the whole explanation.
    std::optional<std::string> expanded = Expand(text, domain, true);
    return expanded ? *expanded : std::string();
  }

  TAuthDns& dns_;
  TIp ip_;
  std::string helo_;
  std::string local_;
  std::string senderDomain_;
  std::string sender_;
  int dnsTerms_ = 0;
  int voids_ = 0;
  std::string problem_;
};

}  // namespace

TSpfOutcome CheckSpf(TAuthDns& dns, const std::string& ip, const std::string& domain,
                     const std::string& sender, const std::string& helo) {
  TIp client;
  // Without a readable client address no term could be judged, so the check ends here before any
  // DNS query.
  if (!ParseClient(ip, client)) {
    TSpfOutcome out;
    out.Result = TSpfResult::kPermError;
    out.Problem = "no client address";
    return out;
  }
  return TSpfCheck(dns, client, sender, helo).Run(domain);
}

const char* SpfResultName(TSpfResult result) {
  switch (result) {
    case TSpfResult::kNone:
      return "none";
    case TSpfResult::kNeutral:
      return "neutral";
    case TSpfResult::kPass:
      return "pass";
    case TSpfResult::kFail:
      return "fail";
    case TSpfResult::kSoftFail:
      return "softfail";
    case TSpfResult::kTempError:
      return "temperror";
    case TSpfResult::kPermError:
      return "permerror";
  }
  return "none";
}

}  // namespace pelmar
