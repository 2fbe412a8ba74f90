// DNS lists of sources and sender domains.
#include "defence/dnslists.h"

#include <charconv>

#include "foundation/format.h"

namespace pelmar {
namespace {

// Parses list entries from the settings, builds the names to ask for, and turns the answers into a
// score. ParseDnsList yields the TDnsList records that a TDnsListCheck is made with. For each
// list, Score has the caller's function make the name (AddressQuery and DomainQuery build such
// names), fetches the addresses and lets Judge decide what they mean. The DNS lookups and the log
// are functions passed in, so nothing here touches the network itself.
bool Number(std::string_view text, int low, int high, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= low && out <= high;
}

// One octet of a pattern: "N", "[N..M]" or "[N;M;...]".
bool ParseOctet(std::string_view text, std::vector<std::pair<int, int>>& out) {
  int value = 0;
  if (text.empty()) return false;
  if (text.front() != '[') {
    if (!Number(text, 0, 255, value)) return false;
    out.push_back({value, value});
    return true;
  }
  // At least one character must stand between the brackets, so "[]" is refused here.
  if (text.size() < 3 || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  if (size_t dots = text.find(".."); dots != std::string_view::npos) {
    int high = 0;
    // The lower end just read is the least value allowed for the upper one: "[2..11]" gives the
    // pair 2, 11, while "[11..2]" is refused.
    if (!Number(text.substr(0, dots), 0, 255, value) ||
        !Number(text.substr(dots + 2), value, 255, high))
      return false;
    out.push_back({value, high});
    return true;
  }
  while (!text.empty()) {
    size_t semicolon = text.find(';');
    if (!Number(text.substr(0, semicolon), 0, 255, value)) return false;
    out.push_back({value, value});
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return true;
}

bool ValidZone(std::string_view zone) {
  if (zone.empty() || zone.size() > 200 || zone.front() == '.' || zone.back() == '.') return false;
  for (char c : zone)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'))
      return false;
  return zone.find("..") == std::string_view::npos;
}

std::string AddressText(uint32_t networkOrder) { return TAddress::V4(networkOrder).Text(); }

}  // namespace

std::optional<TDnsList> ParseDnsList(std::string_view text, std::string& error) {
  TDnsList list;
  list.Text = std::string(text);
  // The entry is taken apart from its end: "zone.example=127.0.0.[2..11]*3" first loses "*3"
  // (weight 3), then "=127.0.0.[2..11]", and what remains must be a plain zone name. Without a '*'
  // the weight stays 1.
  if (size_t star = text.rfind('*'); star != std::string_view::npos) {
    if (!Number(text.substr(star + 1), -100, 100, list.Weight)) {
      error = "the weight is no number from -100 to 100";
      return std::nullopt;
    }
    text = text.substr(0, star);
  }
  if (size_t equals = text.find('='); equals != std::string_view::npos) {
    std::string_view pattern = text.substr(equals + 1);
    text = text.substr(0, equals);
    for (size_t octet = 0; octet < 4; ++octet) {
      size_t dot = std::string_view::npos;
      // A dot inside brackets ("[2..11]") belongs to the octet.
      for (size_t i = 0, depth = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '[') ++depth;
        if (pattern[i] == ']') --depth;
        if (pattern[i] == '.' && depth == 0) {
          dot = i;
          break;
        }
      }
      // The first three octets must be followed by a dot and the fourth must not, so "127.0.0" and
      // "127.0.0.2.1" both fail. When no dot was found, substr takes the whole rest.
      if ((octet < 3) == (dot == std::string_view::npos) ||
          !ParseOctet(pattern.substr(0, dot), list.Pattern[octet])) {
        error = "the answer pattern is not four octets";
        return std::nullopt;
      }
      pattern = dot == std::string_view::npos ? std::string_view() : pattern.substr(dot + 1);
    }
    list.HasPattern = true;
  }
  if (!ValidZone(text)) {
    error = "no zone name";
    return std::nullopt;
  }
  list.Zone = std::string(text);
  return list;
}

std::string AddressQuery(const TAddress& address, const std::string& zone) {
  const TAddress::TBytes& bytes = address.Bytes();
  std::string name;
  if (address.IsV4()) {
    // An IPv4 address sits in the last four of the 16 bytes, and DNS wants the most specific part
    // first, hence the walk from 15 down to 12.
    for (int i = 15; i >= 12; --i) name += std::to_string(bytes[i]) + ".";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 15; i >= 0; --i) {
      // The low half of each byte goes first, as the whole address is reversed nibble by nibble: a
      // last byte of 0x2f gives "f.2.".
      name += kHex[bytes[i] & 15];
      name += '.';
      name += kHex[bytes[i] >> 4];
      name += '.';
    }
  }
  // The closing dot makes the name absolute, so a resolver adds no search domain to it.
  return name + zone + ".";
}

std::string DomainQuery(const std::string& domain, const std::string& zone) {
  return domain + "." + zone + ".";
}

// Goes through the answers in order; the first listing or refusal settles the verdict. An unusable
// answer is only remembered, so a later one that matches still makes a listing. No answers at all
// mean not listed.
TListAnswer Judge(const TDnsList& list, const std::vector<uint32_t>& answers) {
  TListAnswer verdict = TListAnswer::kNotListed;
  for (uint32_t answer : answers) {
    // The value is in network order, so its bytes in memory are the octets from left to right on
    // any machine.
    const auto* octets = reinterpret_cast<const uint8_t*>(&answer);
    if (octets[0] != 127) {
      verdict = TListAnswer::kUnusable;
      continue;
    }
    // This comes before the pattern is looked at, so a refusal can't be taken for a listing even
    // when the pattern would cover it.
    if (octets[1] == 255 && octets[2] == 255) return TListAnswer::kRefused;
    if (!list.HasPattern) return TListAnswer::kListed;
    bool match = true;
    for (int i = 0; i < 4 && match; ++i) {
      bool any = false;
      for (auto [low, high] : list.Pattern[i]) any = any || (octets[i] >= low && octets[i] <= high);
      match = any;
    }
    if (match) return TListAnswer::kListed;
  }
  return verdict;
}

TListScore TDnsListCheck::Score(
    const std::function<std::string(const std::string& zone)>& query) const {
  TListScore score;
  for (const TDnsList& list : lists_) {
    const std::string name = query(list.Zone);
    std::vector<uint32_t> answers;
    if (!addresses_(name, answers)) continue;
    switch (Judge(list, answers)) {
      case TListAnswer::kNotListed:
        // Inside the switch, continue goes on with the next list; only kListed breaks out and
        // reaches the scoring below.
        continue;
      case TListAnswer::kRefused:
        log_(
            Format("SMTP-SERVER ERROR DNS list %s refused the question for %s (%s): it takes "
                   "no questions from this resolver",
                   list.Zone.c_str(), name.c_str(), AddressText(answers[0]).c_str()));
        continue;
      case TListAnswer::kUnusable:
        log_(Format("SMTP-SERVER ERROR DNS list %s answered %s outside 127.0.0.0/8 for %s",
                    list.Zone.c_str(), AddressText(answers[0]).c_str(), name.c_str()));
        continue;
      case TListAnswer::kListed:
        break;
    }
    // Weights of either sign are summed: lists of weight 3 and -2 that both match give 1. Allowed
    // is set by a negative weight whatever the sum comes to.
    score.Score += list.Weight;
    if (list.Weight < 0) score.Allowed = true;
    if (list.Weight > 0 && !score.Listed) {
      // The text is asked for only at the first listing of positive weight, so one call costs at
      // most one TXT question.
      std::vector<std::string> texts = texts_(name);
      score.Listed =
          TListing{list.Zone, AddressText(answers[0]), texts.empty() ? std::string() : texts[0]};
    }
  }
  return score;
}

}  // namespace pelmar
