// The Sender Rewriting Scheme: mail an alias forwards to another host leaves
// with an envelope sender of the forwarding domain, so that the original
// sender's SPF is not asked about this server; the rewritten address carries
// the original one with a keyed hash and a day stamp, so that bounces sent to
// it can be returned to the original sender and nobody can forge one.
//
//   "SRS0=HHHHHH=TT=example.com=alice@office.test": HHHHHH the first 30
//   bits of HMAC-SHA256 (key: the secret) over "TT=example.com=alice" in
//   small letters, TT the day (days since 1970 modulo 1024), both in base32
//   (small letters and digits, so that a host folding the case keeps them).
//
//   A sender that is an SRS address already (mail forwarded again) becomes
//   "SRS1=HHHHHH=first.example==HHHHHH=TT=example.com=alice@office.test",
//   the first forwarder's part kept and hashed once more, so that the
//   address does not grow with every hop; its bounce goes back to the
//   first forwarder's SRS0 address.
//
//   TSrs(secret): the rewriter with its key.
//   Forward(sender, domain, now): the address for `sender` in `domain`.
//   Reverse(address, now): the original sender of an address Forward made
//     within kSrsMaxDays; none for any other address (wrong hash, too old,
//     not of this form).
//   LoadSrsSecret(path, error): the secret of the file; a missing file is
//     made with 32 random bytes (hex, mode 0600, synced). Empty with `error`
//     set when it can't be read or made.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

constexpr int kSrsMaxDays = 21;

class TSrs {
 public:
  explicit TSrs(std::string secret) : secret_(std::move(secret)) {}
  std::string Forward(std::string_view sender, std::string_view domain, std::time_t now) const;
  std::optional<std::string> Reverse(std::string_view address, std::time_t now) const;

 private:
  std::string Hash(std::string_view stamped) const;
  std::string secret_;
};

std::string LoadSrsSecret(const std::string& path, std::string& error);

}  // namespace pelmar
