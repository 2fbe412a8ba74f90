// Network addresses apart from sockets.
//
//   TAddress: an IPv4 or IPv6 address as a value, ordered and hashable.
//     An IPv4 address seen through an IPv6 socket (::ffff:a.b.c.d) is the
//     IPv4 address itself, so a peer of a dual-stack listener is written,
//     counted and matched exactly as one of an IPv4 listener.
//     Text() gives the standard form: dotted decimal for IPv4, RFC 5952 for
//     IPv6 (lower case, the longest run of two or more zero groups as "::").
//     Literal() gives the form of a mail domain: "[1.2.3.4]" or
//     "[IPv6:2001:db8::1]".
//   TPrefix: an address and a count of leading bits, for rules and lists
//     that name networks ("2001:db8::/32", "10.0.0.0/8").
//   PeerGroup: the unit in which peers are counted: the IPv4 address, or
//     the IPv6 network of `v6Bits` (a host there commonly holds a whole /64).
//   IpToText, TextToIp, IsAddressText: the IPv4 texts of the settings and
//     stored files, read and written as they always were.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class TFamily : uint8_t { kNone, kV4, kV6 };

class TAddress {
 public:
  using TBytes = std::array<uint8_t, 16>;

  // No address (Family kNone); it equals only itself.
  TAddress() = default;
  // An IPv4 address in network order.
  static TAddress V4(uint32_t networkOrder);
  // An IPv6 address; one in ::ffff:0:0/96 is the IPv4 address it carries.
  static TAddress V6(const TBytes& bytes);
  static TAddress V6(const in6_addr& address);
  // Sixteen bytes of record data (an AAAA record).
  static TAddress V6(const uint8_t* bytes);
  // The address of a sockaddr_in or sockaddr_in6; none for another family.
  static TAddress FromSockaddr(const sockaddr* address);
  static TAddress FromSockaddr(const sockaddr_storage& address) {
    return FromSockaddr(reinterpret_cast<const sockaddr*>(&address));
  }
  // The unspecified address of a family: 0.0.0.0 or ::.
  static TAddress Any(TFamily family);
  static TAddress Loopback(TFamily family);
  // A dotted IPv4 address (four decimal pieces of 0..255) or an IPv6 text
  // (RFC 4291, with an IPv4 tail allowed); nothing else, no blanks.
  static std::optional<TAddress> Parse(std::string_view text);
  // "[1.2.3.4]" or "[IPv6:...]" (the tag in any case), as a mail domain.
  static std::optional<TAddress> ParseLiteral(std::string_view text);

  TFamily Family() const { return family_; }
  bool IsV4() const { return family_ == TFamily::kV4; }
  bool IsV6() const { return family_ == TFamily::kV6; }
  bool Valid() const { return family_ != TFamily::kNone; }
  // The IPv4 address in network order; 0 for any other.
  uint32_t V4Value() const;
  // Sixteen bytes: an IPv6 address, or an IPv4 one as ::ffff:a.b.c.d.
  const TBytes& Bytes() const { return bytes_; }
  // Bits of the family: 32 or 128 (0 for none).
  int Bits() const;

  bool IsLoopback() const;
  bool IsUnspecified() const;
  // Link-local: 169.254/16 or fe80::/10.
  bool IsLinkLocal() const;

  std::string Text() const;
  std::string Literal() const;
  // The name of its PTR records: "4.3.2.1.in-addr.arpa." or the 32
  // nibbles of an IPv6 address under "ip6.arpa.".
  std::string ReverseName() const;
  // The same address with all bits past the first `bits` cleared.
  TAddress Masked(int bits) const;

  // Fills `out` with the address and port; its length, 0 for none.
  // SockaddrLength gives the length of one filled in by the system.
  socklen_t ToSockaddr(int port, sockaddr_storage& out) const;

  friend bool operator==(const TAddress&, const TAddress&) = default;
  friend std::strong_ordering operator<=>(const TAddress&, const TAddress&) = default;

 private:
  TFamily family_ = TFamily::kNone;
  TBytes bytes_{};
};

socklen_t SockaddrLength(const sockaddr_storage& address);

// `address` lies in the network of `prefix`'s first `bits` bits (of its own
// family; an address never lies in a prefix of the other family).
bool InPrefix(const TAddress& address, const TAddress& prefix, int bits);

struct TPrefix {
  TAddress Base;  // its bits past Bits are clear
  int Bits = 0;

  // "address" (a single host) or "address/bits" with bits up to the
  // family's; the base is masked to its bits.
  static std::optional<TPrefix> Parse(std::string_view text);
  bool Contains(const TAddress& address) const { return InPrefix(address, Base, Bits); }
  // The highest address inside.
  TAddress Last() const;
  // "base/bits", or the address alone for a single host.
  std::string Text() const;

  friend bool operator==(const TPrefix&, const TPrefix&) = default;
};

// The addresses a peer named "localhost" comes from: 127.0.0.1 and ::1.
bool IsLocalhost(const TAddress& address);

// A bind address setting: "INADDR_ANY" (exactly, as stored files have it)
// is 0.0.0.0, every local IPv4 address; "::" is every local address of
// both families; otherwise one address.
std::optional<TAddress> ParseBindAddress(std::string_view text);

// Peers are counted per IPv6 network of this size unless a setting says.
constexpr int kPeerGroupV6Bits = 64;
TAddress PeerGroup(const TAddress& peer, int v6Bits = kPeerGroupV6Bits);

// "%d.%d.%d.%d" of an address in network byte order.
void IpToText(uint32_t address, std::string& out);
std::string IpToText(uint32_t address);
// Four dot-separated decimal pieces of 0..255 into a network-order address;
// pieces after the fourth are ignored. False (out = 0 for fewer than four).
bool TextToIp(std::string_view text, uint32_t& out);
// True when every character is a digit, '.', '/' or '-' (and for "").
bool IsAddressText(std::string_view text);

}  // namespace pelmar

template <>
struct std::hash<pelmar::TAddress> {
  size_t operator()(const pelmar::TAddress& address) const noexcept;
};
