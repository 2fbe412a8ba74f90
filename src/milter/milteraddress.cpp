// The settings form of a mail filter.
#include "milter/milteraddress.h"

#include <arpa/inet.h>

#include <charconv>

namespace pelmar {
namespace {

// Reads a filter's setting from left to right. ParseMilterAddress cuts the address part off at the
// first comma, tells a unix path from an inet address by its prefix, and hands each further piece
// between commas to Option. Number and Address write their output only once the whole text has
// passed. The first piece that doesn't fit ends the parse, and the partly filled endpoint is
// dropped.
bool Number(std::string_view text, int low, int high, int& out) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The scan must end at the end of the text: "25x" stops at the x and is refused, as are an empty
  // text and a number too big for int.
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return false;
  out = value;
  return true;
}

bool Address(std::string_view host, std::string& out) {
  if (host == "localhost") {
    out = "127.0.0.1";
    return true;
  }
  std::string text(host);
  unsigned char bytes[16];
  // The brackets are dropped before the check, so "[::1]" is stored as "::1"; without them an IPv6
  // address is tried as IPv4 and refused.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
  } else if (inet_pton(AF_INET, text.c_str(), bytes) != 1) {
    return false;
  }
  out = text;
  return true;
}

bool Option(std::string_view option, TMilterAddress& endpoint) {
  if (option.starts_with("timeout="))
    return Number(option.substr(8), 1, TMilterAddress::kMaxTimeout, endpoint.Timeout);
  if (option == "fail=tempfail") {
    endpoint.Failure = TMilterFailure::kTempfail;
    return true;
  }
  if (option == "fail=accept") {
    endpoint.Failure = TMilterFailure::kAccept;
    return true;
  }
  return false;
}

}  // namespace

std::optional<TMilterAddress> ParseMilterAddress(std::string_view value, std::string& error) {
  TMilterAddress endpoint;
  size_t comma = value.find(',');
  endpoint.Name = std::string(value.substr(0, comma));
  std::string_view name = endpoint.Name;
  if (name.starts_with("unix:") && name.size() > 5 && name[5] == '/') {
    endpoint.Unix = true;
    endpoint.Path = std::string(name.substr(5));
  } else if (name.starts_with("inet:")) {
    std::string_view rest = name.substr(5);
    // The last colon splits off the port, since an IPv6 host has colons of its own: "[::1]:25"
    // gives "[::1]" and "25".
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos ||
        !Number(rest.substr(colon + 1), 1, 65535, endpoint.Port) ||
        !Address(rest.substr(0, colon), endpoint.Host)) {
      error = "not inet:ADDRESS:PORT";
      return std::nullopt;
    }
  } else {
    error = "neither inet: nor unix:/path";
    return std::nullopt;
  }
  while (comma != std::string_view::npos) {
    size_t next = value.find(',', comma + 1);
    // For the last option `next` is npos; the count is then larger than what is left, and substr
    // stops at the end.
    std::string_view option = value.substr(comma + 1, next - comma - 1);
    if (!Option(option, endpoint)) {
      error = "unknown option '" + std::string(option) + "'";
      return std::nullopt;
    }
    comma = next;
  }
  return endpoint;
}

}  // namespace pelmar
