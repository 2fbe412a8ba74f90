// The resolver behind the mail authentication checks. See authdns.h.
#include "mailauth/authdns.h"

#include <arpa/inet.h>

#include "dns/dns.h"
#include "dns/dnsresolver.h"

namespace pelmar {

// Each string is one length byte and that many bytes: 3 "abc" 2 "de" gives "abcde", with nothing
// put between the parts.
std::string JoinTxtStrings(const std::vector<uint8_t>& data) {
  std::string text;
  size_t at = 0;
  while (at < data.size()) {
    size_t length = data[at++];
    // A length that runs past the end of the record is cut to the bytes left, so the read stays
    // inside `data`.
    if (length > data.size() - at) length = data.size() - at;
    text.append(reinterpret_cast<const char*>(data.data() + at), length);
    at += length;
  }
  return text;
}

namespace {

std::string WithoutRootDot(std::string name) {
  // A lone "." is the root name itself and is kept.
  if (name.size() > 1 && name.back() == '.') name.pop_back();
  return name;
}

std::string AddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  // The address goes in without swapping, so the caller's value must already be in network byte
  // order.
  in.s_addr = address;
  ::inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string Address6Text(const std::vector<uint8_t>& data) {
  char text[INET6_ADDRSTRLEN] = {};
  // Anything but 16 bytes gives empty text, which Ask still adds as a record.
  if (data.size() != 16 || !::inet_ntop(AF_INET6, data.data(), text, sizeof text)) return {};
  return text;
}

}  // namespace

TAuthDnsAnswer TResolverDns::Ask(const std::string& name, TType type) {
  std::vector<int32_t> ttls;
  std::vector<uint32_t> values;
  std::vector<std::string> names;
  std::vector<std::vector<uint8_t>> data;
  const TDnsAnswer answer{ttls, values, names, data};
  std::string question = name;
  // The final dot marks the name as complete; an empty name becomes the root ".".
  if (question.empty() || question.back() != '.') question += '.';
  // The enumerators of TType carry the DNS record type numbers, so the cast is the whole
  // translation.
  const uint16_t qtype = static_cast<uint16_t>(type);
  const int n = view_ == TView::kOutside ? dns_.Upstream(thread_, question, qtype, answer, false)
                                         : dns_.Lookup(thread_, question, qtype, answer, false);
  TAuthDnsAnswer out;
  // Tested before the general error case, so that a name that does not exist is told apart from a
  // question without an answer.
  if (n == TResolver::kNoSuchName) {
    out.Status = TAuthDnsStatus::kNoName;
    return out;
  }
  // `out` still has its default status kTempFail, which is what the other errors mean.
  if (n < 0) return out;
  out.Status = n == 0 ? TAuthDnsStatus::kNoData : TAuthDnsStatus::kFound;
  for (int i = 0; i < n; ++i) {
    // Which vector holds record `i` depends on the type: `values` for A, `names` for MX and PTR,
    // `data` for the raw bytes of AAAA and TXT. The preference of an MX record is not passed on.
    switch (type) {
      case TType::kA:
        out.Records.push_back(AddressText(values[i]));
        break;
      case TType::kAaaa:
        out.Records.push_back(Address6Text(data[i]));
        break;
      case TType::kTxt:
        out.Records.push_back(JoinTxtStrings(data[i]));
        break;
      case TType::kMx:
      case TType::kPtr:
        out.Records.push_back(WithoutRootDot(names[i]));
        break;
    }
  }
  return out;
}

}  // namespace pelmar
