// The Sender Rewriting Scheme. See srs.h.
#include "mailauth/srs.h"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/asciicase.h"
#include "foundation/file.h"

namespace pelmar {

namespace {

// A character's position is its digit value: 'a' is 0, 'z' 25, '2' 26 and '7' 31. '=' is not in
// the alphabet, so the hash and the day can each be cut off at the first '=' that follows them.
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";
// Two base32 digits hold 32 * 32 = 1024 values, so every day number below this fits the stamp.
constexpr int kDayPeriod = 1024;

// An empty file counts as read and gives an empty text, so LoadSrsSecret reports it as too short
// and does not put a new key in its place.
bool ReadSecret(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

// A new file's name is only safe once its folder is synced too.
bool SyncFolderOf(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  // A path without a folder part has an empty parent, which stands for the current folder.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

int Day(std::time_t now) { return static_cast<int>((now / 86400) % kDayPeriod); }

// High digit first: day 1000 is 31 * 32 + 8, so "7i". The day must be within 0..1023, as Day gives
// it, or the index leaves the alphabet.
std::string DayText(int day) {
  return {kBase32[static_cast<size_t>(day / 32)], kBase32[static_cast<size_t>(day % 32)]};
}

// The inverse of DayText in either letter case; -1 for a wrong length or a character outside the
// alphabet, which no real day can be.
int DayOf(std::string_view text) {
  if (text.size() != 2) return -1;
  const size_t high = kBase32.find(static_cast<char>(std::tolower(text[0])));
  const size_t low = kBase32.find(static_cast<char>(std::tolower(text[1])));
  if (high == std::string_view::npos || low == std::string_view::npos) return -1;
  return static_cast<int>(high * 32 + low);
}

}  // namespace

std::string TSrs::Hash(std::string_view stamped) const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Hashing the small-letter form lets an address still verify after another host has changed its
  // case.
  const std::string text = AsciiLower(stamped);
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  // 30 bits: six base32 digits.
  const uint32_t bits = (static_cast<uint32_t>(digest[0]) << 22) |
                        (static_cast<uint32_t>(digest[1]) << 14) |
                        (static_cast<uint32_t>(digest[2]) << 6) | (digest[3] >> 2);
  std::string out;
  // Takes five bits at a time from the top, at shifts 25, 20, 15, 10, 5 and 0.
  for (int shift = 25; shift >= 0; shift -= 5) out += kBase32[(bits >> shift) & 31];
  return out;
}

std::string TSrs::Forward(std::string_view sender, std::string_view domain, std::time_t now) const {
  // The last '@' splits the address, so a quoted local part may hold one itself.
  const size_t at = sender.rfind('@');
  const std::string_view local = sender.substr(0, at);
  const std::string_view host = sender.substr(at + 1);
  const std::string prefix = AsciiLower(local.substr(0, 5));
  std::string stamped;
  if (prefix == "srs1=" && local.find("==") != std::string_view::npos) {
    // Already forwarded twice: the first forwarder's part is kept as it is.
    const size_t hashEnd = local.find('=', 5);
    stamped = std::string(local.substr(hashEnd + 1));
  } else if (prefix == "srs0=") {
    // The text from offset 4 keeps its '=', which makes the "==" that Reverse looks for:
    // "SRS0=HHHHHH=TT=..." from first.example becomes "first.example==HHHHHH=TT=...".
    stamped = std::string(host) + "=" + std::string(local.substr(4));
  } else {
    stamped = DayText(Day(now)) + "=" + std::string(host) + "=" + std::string(local);
    return "SRS0=" + Hash(stamped) + "=" + stamped + "@" + std::string(domain);
  }
  return "SRS1=" + Hash(stamped) + "=" + stamped + "@" + std::string(domain);
}

std::optional<std::string> TSrs::Reverse(std::string_view address, std::time_t now) const {
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view local = address.substr(0, at);
  const std::string prefix = AsciiLower(local.substr(0, 5));
  if (prefix != "srs0=" && prefix != "srs1=") return std::nullopt;
  local.remove_prefix(5);
  const size_t hashEnd = local.find('=');
  if (hashEnd == std::string_view::npos) return std::nullopt;
  const std::string_view hash = local.substr(0, hashEnd);
  const std::string_view stamped = local.substr(hashEnd + 1);
  // The hash is checked before the stamped part is taken apart, so what follows works on text
  // hashed with this secret.
  if (AsciiLower(hash) != Hash(stamped)) return std::nullopt;
  if (prefix == "srs1=") {
    // FIRSTHOST==REST: back to the first forwarder, who checks the day.
    const size_t split = stamped.find("==");
    if (split == std::string_view::npos || split == 0) return std::nullopt;
    // Starting at split + 1 keeps the second '=', so "SRS0" followed by "=HHHHHH=TT=..." restores
    // the first forwarder's address.
    return "SRS0" + std::string(stamped.substr(split + 1)) + "@" +
           std::string(stamped.substr(0, split));
  }
  // TT=host=local; the original local part may hold '=' itself.
  const size_t dayEnd = stamped.find('=');
  const size_t hostEnd = dayEnd == std::string_view::npos ? dayEnd : stamped.find('=', dayEnd + 1);
  // Refuses a missing separator, an empty host ("TT==alice") and an empty local part
  // ("TT=example.com=").
  if (hostEnd == std::string_view::npos || hostEnd == dayEnd + 1 || hostEnd + 1 >= stamped.size())
    return std::nullopt;
  const int day = DayOf(stamped.substr(0, dayEnd));
  if (day < 0) return std::nullopt;
  // Adding the period before the modulo carries the age over the wrap: on day 3 a stamp of 1020 is
  // (3 - 1020 + 1024) % 1024 = 7 days old. A stamp of tomorrow comes out as 1023 and is refused.
  const int age = (Day(now) - day + kDayPeriod) % kDayPeriod;
  if (age > kSrsMaxDays) return std::nullopt;
  return std::string(stamped.substr(hostEnd + 1)) + "@" +
         std::string(stamped.substr(dayEnd + 1, hostEnd - dayEnd - 1));
}

std::string LoadSrsSecret(const std::string& path, std::string& error) {
  std::string secret;
  if (ReadSecret(path, secret)) {
    // The line end written below must not become part of the key, or a later load would hash
    // differently from the run that made the file.
    while (!secret.empty() && std::isspace(static_cast<unsigned char>(secret.back())))
      secret.pop_back();
    if (secret.size() >= 16) return secret;
    error = "the SRS secret in " + path + " is shorter than 16 characters";
    return {};
  }
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    error = "no random bytes for the SRS secret";
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : bytes) {
    secret += kHex[b >> 4];
    secret += kHex[b & 15];
  }
  // O_EXCL makes the open fail if the file has appeared since the read, so an existing key is not
  // overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const std::string line = secret + "\n";
  bool ok = fd >= 0 && WriteAll(fd, line.data(), line.size()) && ::fsync(fd) == 0;
  // Taken before close() can change errno, so a failed open, write or fsync is reported with its
  // own reason.
  const int saved = errno;
  // close() stands first in the condition so that the descriptor is released even when the write
  // failed.
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  ok = ok && SyncFolderOf(path);
  if (!ok) {
    error = "the SRS secret could not be written to " + path + ": " + std::strerror(saved);
    ::unlink(path.c_str());
    return {};
  }
  return secret;
}

}  // namespace pelmar
