// TAddress keeps every address in sixteen bytes, an IPv4 one in its mapped
// form, so comparing, hashing and masking need no case per family.
#include "net/address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace pelmar {

namespace {

constexpr size_t kV4Offset = 12;  // where an IPv4 address sits in its mapped form
constexpr uint8_t kMappedPrefix[kV4Offset] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const TAddress::TBytes& bytes) {
  return std::memcmp(bytes.data(), kMappedPrefix, kV4Offset) == 0;
}

// The bit offset at which an address's own bits start in its sixteen bytes.
int FirstBit(const TAddress& address) { return address.IsV4() ? int(kV4Offset) * 8 : 0; }

// A piece of an address text read as a decimal number: leading blanks, an
// optional sign, then the digits up to the first other character; no digits
// read 0. Values far out of range are clamped (they fail all the same).
long DecimalPiece(std::string_view part) {
  size_t i = 0;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  bool negative = false;
  // The sign is consumed whichever it is, and only "-" makes the value negative; TextToIp then
  // refuses anything below 0.
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) negative = part[i++] == '-';
  long value = 0;
  // The clamp is applied at each digit, so a digit run of any length can't overflow `value`.
  for (; i < part.size() && part[i] >= '0' && part[i] <= '9'; ++i)
    value = std::min(value * 10 + (part[i] - '0'), 100000L);
  return negative ? -value : value;
}

// RFC 5952: groups in lower-case hex without leading zeros, the first of
// the longest runs of at least two zero groups shortened to "::".
std::string V6Text(const TAddress::TBytes& b) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 means a single zero group is never shortened, and the strict comparison
  // below keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes "2001:db8::1:0:0:1".
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j;
  }
  std::string out;
  char piece[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // One less than the run, because the loop's own ++i steps over the last group.
      i += bestLength - 1;
      continue;
    }
    // No colon at the very start or right after "::", which already brings its own.
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(piece, sizeof piece, "%x", groups[i]);
    out += piece;
  }
  return out;
}

// `start` must be in lower case, as only the characters of `text` are folded.
bool StartsWithNoCase(std::string_view text, std::string_view start) {
  if (text.size() < start.size()) return false;
  for (size_t i = 0; i < start.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != start[i]) return false;
  return true;
}

}  // namespace

TAddress TAddress::V4(uint32_t networkOrder) {
  TAddress a;
  a.family_ = TFamily::kV4;
  std::memcpy(a.bytes_.data(), kMappedPrefix, kV4Offset);
  // The bytes are copied as they lie in memory; the value is already in network order, so nothing
  // is swapped.
  std::memcpy(a.bytes_.data() + kV4Offset, &networkOrder, 4);
  return a;
}

TAddress TAddress::V6(const TBytes& bytes) {
  TAddress a;
  a.family_ = IsMapped(bytes) ? TFamily::kV4 : TFamily::kV6;
  a.bytes_ = bytes;
  return a;
}

TAddress TAddress::V6(const uint8_t* bytes) {
  TBytes copy;
  std::memcpy(copy.data(), bytes, 16);
  return V6(copy);
}

TAddress TAddress::V6(const in6_addr& address) {
  TBytes bytes;
  std::memcpy(bytes.data(), &address, 16);
  return V6(bytes);
}

TAddress TAddress::FromSockaddr(const sockaddr* address) {
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET)
    return V4(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
  if (address->sa_family == AF_INET6)
    return V6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
  return {};
}

TAddress TAddress::Any(TFamily family) {
  if (family == TFamily::kV4) return V4(0);
  if (family == TFamily::kV6) return V6(TBytes{});
  return {};
}

TAddress TAddress::Loopback(TFamily family) {
  // INADDR_LOOPBACK is in host order, while V4 takes network order.
  if (family == TFamily::kV4) return V4(htonl(INADDR_LOOPBACK));
  if (family != TFamily::kV6) return {};
  TBytes bytes{};
  bytes[15] = 1;
  return V6(bytes);
}

std::optional<TAddress> TAddress::Parse(std::string_view text) {
  // inet_pton needs a terminated text; no address text is this long.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  char buffer[INET6_ADDRSTRLEN + 1];
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  in_addr v4;
  // A colon decides the family, since a dotted IPv4 text has none.
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, buffer, &v4) != 1) return std::nullopt;
    return V4(v4.s_addr);
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buffer, &v6) != 1) return std::nullopt;
  return V6(v6);
}

std::optional<TAddress> TAddress::ParseLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return std::nullopt;
  std::string_view inside = text.substr(1, text.size() - 2);
  if (StartsWithNoCase(inside, "ipv6:")) {
    std::optional<TAddress> a = Parse(inside.substr(5));
    if (!a || inside.find(':', 5) == std::string_view::npos) return std::nullopt;
    return a;
  }
  std::optional<TAddress> a = Parse(inside);
  if (!a || !a->IsV4()) return std::nullopt;
  return a;
}

uint32_t TAddress::V4Value() const {
  if (!IsV4()) return 0;
  uint32_t value;
  std::memcpy(&value, bytes_.data() + kV4Offset, 4);
  return value;
}

int TAddress::Bits() const { return IsV4() ? 32 : IsV6() ? 128 : 0; }

bool TAddress::IsLoopback() const {
  if (IsV4()) return bytes_[kV4Offset] == 127;
  return *this == Loopback(TFamily::kV6);
}

// The Valid test is needed because Any(kNone) is the empty address, which would equal an empty
// `*this`.
bool TAddress::IsUnspecified() const { return Valid() && *this == Any(family_); }

bool TAddress::IsLinkLocal() const {
  if (IsV4()) return bytes_[kV4Offset] == 169 && bytes_[kV4Offset + 1] == 254;
  // Ten bits are compared, eight in the first byte and two in the second, so fe80 to febf match.
  return IsV6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

std::string TAddress::Text() const {
  if (IsV4()) return IpToText(V4Value());
  if (IsV6()) return V6Text(bytes_);
  return {};
}

std::string TAddress::Literal() const {
  if (IsV4()) return "[" + Text() + "]";
  if (IsV6()) return "[IPv6:" + Text() + "]";
  return {};
}

std::string TAddress::ReverseName() const {
  std::string out;
  char piece[8];
  if (IsV4()) {
    // The decrement happens in the test, so the unsigned index runs from 15 down to 12 without
    // wrapping.
    for (size_t i = 16; i-- > kV4Offset;) {
      std::snprintf(piece, sizeof piece, "%d.", bytes_[i]);
      out += piece;
    }
    return out + "in-addr.arpa.";
  }
  if (!IsV6()) return out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 16; i-- > 0;) {
    // The name runs from the last nibble to the first, so within a byte the low half comes first:
    // 0x1a gives "a.1.".
    out += kHex[bytes_[i] & 15];
    out += '.';
    out += kHex[bytes_[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa.";
}

TAddress TAddress::Masked(int bits) const {
  if (!Valid()) return *this;
  TAddress out = *this;
  // Counted over the sixteen bytes, so an IPv4 address keeps its mapped prefix whatever `bits` is;
  // out-of-range counts are clamped to the family's.
  const int keep = FirstBit(*this) + std::clamp(bits, 0, Bits());
  for (int i = 0; i < 16; ++i) {
    const int kept = std::clamp(keep - i * 8, 0, 8);
    out.bytes_[i] &= static_cast<uint8_t>(0xff00 >> kept);
  }
  return out;
}

socklen_t TAddress::ToSockaddr(int port, sockaddr_storage& out) const {
  // Clearing the whole storage leaves the fields not set below, such as the IPv6 scope id and flow
  // label, at zero.
  out = sockaddr_storage{};
  if (IsV4()) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&out);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    sa->sin_addr.s_addr = V4Value();
    return sizeof(sockaddr_in);
  }
  if (!IsV6()) return 0;
  auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sa->sin6_addr, bytes_.data(), 16);
  return sizeof(sockaddr_in6);
}

socklen_t SockaddrLength(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

bool InPrefix(const TAddress& address, const TAddress& prefix, int bits) {
  // With the families equal and `address` valid, `prefix` is valid too. Two empty addresses would
  // otherwise match.
  if (!address.Valid() || address.Family() != prefix.Family()) return false;
  return address.Masked(bits) == prefix.Masked(bits);
}

std::optional<TPrefix> TPrefix::Parse(std::string_view text) {
  const size_t slash = text.find('/');
  std::optional<TAddress> base = TAddress::Parse(text.substr(0, slash));
  if (!base) return std::nullopt;
  int bits = base->Bits();
  if (slash != std::string_view::npos) {
    std::string_view digits = text.substr(slash + 1);
    // Three digits are enough for 128 and keep `bits` from overflowing.
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    bits = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      bits = bits * 10 + (c - '0');
    }
    // A mapped IPv4 address written in IPv6 text counts its bits as IPv6.
    if (base->IsV4() && text.substr(0, slash).find(':') != std::string_view::npos) {
      if (bits < int(kV4Offset) * 8) return std::nullopt;
      bits -= int(kV4Offset) * 8;
    }
    if (bits > base->Bits()) return std::nullopt;
  }
  return TPrefix{base->Masked(bits), bits};
}

TAddress TPrefix::Last() const {
  if (!Base.Valid()) return Base;
  TAddress::TBytes bytes = Base.Bytes();
  const int from = (Base.IsV4() ? int(kV4Offset) * 8 : 0) + Bits;
  for (int bit = from; bit < 128; ++bit) bytes[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
  return TAddress::V6(bytes);
}

std::string TPrefix::Text() const {
  if (Bits == Base.Bits()) return Base.Text();
  return Base.Text() + "/" + std::to_string(Bits);
}

bool IsLocalhost(const TAddress& address) {
  return address == TAddress::Loopback(TFamily::kV4) || address == TAddress::Loopback(TFamily::kV6);
}

std::optional<TAddress> ParseBindAddress(std::string_view text) {
  if (text == "INADDR_ANY") return TAddress::Any(TFamily::kV4);
  return TAddress::Parse(text);
}

TAddress PeerGroup(const TAddress& peer, int v6Bits) {
  // IPv4 and empty addresses come back unchanged, so `v6Bits` has no effect on them.
  return peer.IsV6() ? peer.Masked(v6Bits) : peer;
}

void IpToText(uint32_t address, std::string& out) {
  // Read byte by byte in memory order, so the first octet comes first on a machine of either byte
  // order.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  out = text;
}

std::string IpToText(uint32_t address) {
  std::string out;
  IpToText(address, out);
  return out;
}

bool TextToIp(std::string_view text, uint32_t& out) {
  unsigned char bytes[4];
  size_t pos = 0;
  for (int piece = 0; piece < 4; ++piece) {
    size_t dot = text.find('.', pos);
    std::string_view part =
        text.substr(pos, dot == std::string_view::npos ? text.size() - pos : dot - pos);
    // Looser than TAddress::Parse, as DecimalPiece takes blanks, empty pieces and trailing
    // characters: " 10..3x.4" reads as 10.0.3.4.
    long value = DecimalPiece(part);
    if (value < 0 || value > 255) {
      out = 0;
      return false;
    }
    bytes[piece] = static_cast<unsigned char>(value);
    if (dot == std::string_view::npos && piece < 3) {
      out = 0;
      return false;
    }
    // After a last piece with no dot this wraps to 0, which is harmless because the loop is over
    // by then.
    pos = dot + 1;
  }
  std::memcpy(&out, bytes, 4);
  return true;
}

// A test of the characters alone, not of the form: "1..2/-" passes too, so the text still has to
// be parsed.
bool IsAddressText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '/' || c == '-';
  });
}

}  // namespace pelmar

size_t std::hash<pelmar::TAddress>::operator()(const pelmar::TAddress& address) const noexcept {
  // FNV-1a over the family and the bytes.
  uint64_t h = 1469598103934665603ull;
  // The family and bytes mixed in are the same fields that operator== compares, so equal addresses
  // hash alike; a field added to TAddress has to keep that true.
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * 1099511628211ull; };
  mix(static_cast<uint8_t>(address.Family()));
  for (uint8_t byte : address.Bytes()) mix(byte);
  return static_cast<size_t>(h);
}
