// Trust anchors and their automated updates; see dnssecanchor.h.
#include "dns/dnssecanchor.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/base64.h"
#include "foundation/file.h"

namespace pelmar {

namespace {

// Keeps the trust anchors in memory under one mutex and mirrors them in the anchor file. Load must
// run first: it fills the list from the records that the text helpers split and check, and sets
// the path Save writes to. Trusted and Owners then look only at anchors in the Valid state, while
// Observe promotes pending keys, marks revoked ones and saves the whole list after a change.
// Owners are compared as plain strings, so names pass through Lowered first.
std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) out.push_back(word);
  return out;
}

bool Number(const std::string& text, long max, long& out) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  out = std::stol(text);
  return out <= max;
}

bool Hex(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i])) ||
        !std::isxdigit(static_cast<unsigned char>(text[i + 1])))
      return false;
    out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return true;
}

bool Base64(const std::string& text, std::vector<uint8_t>& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
      return false;
  const std::string bytes = Base64DecodeBytes(text);
  // One byte is dropped from the end of the decoded bytes for each trailing '=', at most two: text
  // ending in "==" loses two.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  out.assign(bytes.begin(), bytes.end() - long(padding));
  return !out.empty();
}

// Gives the one form owners are stored and compared in: "Example.COM" becomes "example.com.", and
// an empty name becomes ".".
std::string Lowered(std::string name) {
  for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

// The lines of the file as records: a record in parentheses spans lines;
// each comes with the comment of its last line.
std::vector<std::pair<std::string, std::string>> Records(std::istream& in) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string line, pending, comment;
  int depth = 0;
  while (std::getline(in, line)) {
    const size_t semicolon = line.find(';');
    comment = semicolon == std::string::npos ? "" : line.substr(semicolon + 1);
    if (semicolon != std::string::npos) line.erase(semicolon);
    // The comment is already cut off here, so parentheses inside it don't count. Each one becomes
    // a space and so still separates words.
    for (char& c : line) {
      if (c == '(') ++depth, c = ' ';
      if (c == ')') --depth, c = ' ';
    }
    pending += " " + line;
    if (depth > 0) continue;
    depth = 0;
    if (!Words(pending).empty()) out.emplace_back(pending, comment);
    pending.clear();
  }
  if (!Words(pending).empty()) out.emplace_back(pending, comment);
  return out;
}

}  // namespace

// Reads owner, optional TTL, optional class, type, three numbers and the data. In ". 3600 IN DS 1
// 8 2 AB CD" the type is word 3, i ends at 4, and words 7 and 8 join to "ABCD", as the data may be
// split at blanks. The type must be in capitals.
bool TTrustAnchors::ParseRecord(const std::string& text, TAnchor& out) const {
  const std::vector<std::string> w = Words(text);
  if (w.size() < 2) return false;
  size_t i = 1;
  long value = 0;
  if (i < w.size() && Number(w[i], INT32_MAX, value)) ++i;  // a TTL
  if (i < w.size() && (w[i] == "IN" || w[i] == "in")) ++i;
  if (i >= w.size()) return false;
  out.Owner = Lowered(w[0]);
  const std::string type = w[i++];
  std::string rest;
  for (size_t k = i + 3; k < w.size(); ++k) rest += w[k];
  if (w.size() < i + 4) return false;
  long a = 0, b = 0, c = 0;
  if (type == "DS") {
    if (!Number(w[i], 65535, a) || !Number(w[i + 1], 255, b) || !Number(w[i + 2], 255, c) ||
        !Hex(rest, out.Ds.Digest))
      return false;
    out.IsDs = true;
    out.Ds.KeyTag = uint16_t(a);
    out.Ds.Algorithm = uint8_t(b);
    out.Ds.DigestType = uint8_t(c);
    return true;
  }
  if (type != "DNSKEY") return false;
  std::vector<uint8_t> key;
  if (!Number(w[i], 65535, a) || !Number(w[i + 1], 255, b) || !Number(w[i + 2], 255, c) ||
      !Base64(rest, key))
    return false;
  // Rebuilds the record data in wire form for ParseDnsKey, flags with the high byte first (257
  // gives 1, 1). The ranges checked above make the casts lossless.
  std::vector<uint8_t> rdata = {uint8_t(a >> 8), uint8_t(a), uint8_t(b), uint8_t(c)};
  rdata.insert(rdata.end(), key.begin(), key.end());
  return ParseDnsKey(rdata.data(), int(rdata.size()), out.Key);
}

bool TTrustAnchors::Load(const std::string& path, std::vector<std::string>& problems) {
  std::lock_guard hold(lock_);
  path_ = path;
  anchors_.clear();
  std::ifstream in(path);
  if (!in) {
    problems.push_back("cannot read " + path);
    return false;
  }
  for (const auto& [text, comment] : Records(in)) {
    TAnchor anchor;
    if (!ParseRecord(text, anchor)) {
      problems.push_back("not a DS or DNSKEY record [" + path + ":" + text.substr(1, 80) + "]");
      continue;
    }
    if (comment.find("state=ADDPEND") != std::string::npos) {
      anchor.State = TState::AddPend;
      const size_t since = comment.find("since=");
      if (since != std::string::npos) anchor.Since = std::atoll(comment.c_str() + since + 6);
    } else if (comment.find("state=REVOKED") != std::string::npos) {
      anchor.State = TState::Revoked;
    }
    anchors_.push_back(std::move(anchor));
  }
  // Pending or revoked anchors alone give false, yet they stay loaded.
  for (const TAnchor& a : anchors_)
    if (a.State == TState::Valid) return true;
  problems.push_back("no trust anchor in force in " + path);
  return false;
}

std::vector<std::string> TTrustAnchors::Owners() const {
  std::lock_guard hold(lock_);
  std::vector<std::string> out;
  for (const TAnchor& a : anchors_)
    if (a.State == TState::Valid && std::find(out.begin(), out.end(), a.Owner) == out.end())
      out.push_back(a.Owner);
  return out;
}

// REVOKE is set on both sides before comparing, so flags 257 and 385 count as the same key. The
// tag is left out because it is computed over the flags and changes with them.
bool TTrustAnchors::SameKey(const TDnsKey& a, const TDnsKey& b) {
  return a.Algorithm == b.Algorithm && a.Protocol == b.Protocol && a.PublicKey == b.PublicKey &&
         (a.Flags | kKeyRevoke) == (b.Flags | kKeyRevoke);
}

bool TTrustAnchors::Trusted(const std::string& owner, const TDnsKey& key) const {
  // Must come before the search: SameKey ignores the REVOKE flag and would match a revoked key to
  // its valid anchor.
  if (key.Flags & kKeyRevoke) return false;
  std::lock_guard hold(lock_);
  const std::string name = Lowered(owner);
  for (const TAnchor& a : anchors_) {
    if (a.Owner != name || a.State != TState::Valid) continue;
    if (a.IsDs ? DsMatches(a.Ds, name, key) : SameKey(a.Key, key)) return true;
  }
  return false;
}

void TTrustAnchors::Observe(const std::string& owner, const std::vector<TDnsKey>& keys,
                            const std::vector<TDnsKey>& signers, int64_t now) {
  std::lock_guard hold(lock_);
  const std::string name = Lowered(owner);
  bool changed = false;
  for (const TDnsKey& key : keys) {
    if (!(key.Flags & kKeySep) || !(key.Flags & kKeyZone)) continue;
    TAnchor* known = nullptr;
    // Searches anchors in every state, so a key already revoked is found again and is neither
    // added nor promoted. The pointer holds only until anchors_ grows, so it is looked up afresh
    // for each key.
    for (TAnchor& a : anchors_)
      if (a.Owner == name && !a.IsDs && SameKey(a.Key, key)) known = &a;
    const bool revoked = (key.Flags & kKeyRevoke) != 0;
    if (revoked) {
      bool selfSigned = false;
      // Compares the whole record data, flags included: the signature has to come from the key in
      // its revoked form.
      for (const TDnsKey& s : signers) selfSigned = selfSigned || s.Rdata == key.Rdata;
      // A revocation counts only when the key itself says so.
      if (known != nullptr && selfSigned && known->State != TState::Revoked) {
        // Only the state changes; the stored key keeps its flags, and the state in the file's
        // comment carries the revocation over a restart.
        known->State = TState::Revoked;
        changed = true;
      } else if (known == nullptr && selfSigned) {
        bool matchesDs = false;
        for (TAnchor& a : anchors_) {
          // The DS digest was made over the key before its revocation, so a copy gets the flag
          // cleared (385 back to 257, which touches only the low byte, Rdata[1]) and its tag
          // computed anew. The loop has no early exit, so every valid DS of the key is revoked.
          TDnsKey plain = key;
          plain.Flags &= uint16_t(~kKeyRevoke);
          plain.Rdata[1] = uint8_t(plain.Flags);
          plain.Tag = KeyTag(plain.Rdata.data(), int(plain.Rdata.size()));
          if (a.Owner == name && a.IsDs && a.State == TState::Valid &&
              DsMatches(a.Ds, name, plain)) {
            a.State = TState::Revoked;
            matchesDs = true;
          }
        }
        changed = changed || matchesDs;
      }
      continue;
    }
    if (known == nullptr) {
      // A DS in any state counts, so a key whose DS was revoked does not come back as a pending
      // anchor.
      bool viaDs = false;
      for (const TAnchor& a : anchors_)
        viaDs = viaDs || (a.Owner == name && a.IsDs && DsMatches(a.Ds, name, key));
      if (viaDs) continue;  // already trusted through its DS
      TAnchor added;
      added.Owner = name;
      added.Key = key;
      added.State = TState::AddPend;
      added.Since = now;
      anchors_.push_back(std::move(added));
      changed = true;
    } else if (known->State == TState::AddPend && now - known->Since >= kHoldDown) {
      // Time alone promotes nothing; the key must turn up in an observed set again. First seen at
      // 1000000, it becomes valid with the first set observed at 3592000 or later.
      known->State = TState::Valid;
      changed = true;
    }
  }
  if (changed) Save();
}

// Expects the caller to hold lock_; taking it here would deadlock, as std::mutex is not recursive.
// The file is written whole from anchors_, so TTLs, other comments and lines Load refused are not
// kept.
bool TTrustAnchors::Save() const {
  std::string text = "; Trust anchors of the validating resolver, kept current by it (RFC 5011).\n";
  for (const TAnchor& a : anchors_) {
    char line[64];
    if (a.IsDs) {
      text += a.Owner + " IN DS " + std::to_string(a.Ds.KeyTag) + " " +
              std::to_string(a.Ds.Algorithm) + " " + std::to_string(a.Ds.DigestType) + " ";
      for (uint8_t b : a.Ds.Digest) {
        std::snprintf(line, sizeof line, "%02X", b);
        text += line;
      }
    } else {
      text += a.Owner + " IN DNSKEY " + std::to_string(a.Key.Flags) + " " +
              std::to_string(a.Key.Protocol) + " " + std::to_string(a.Key.Algorithm) + " " +
              Base64Encode(a.Key.PublicKey.data(), a.Key.PublicKey.size());
    }
    text += " ; keytag " + std::to_string(a.IsDs ? a.Ds.KeyTag : a.Key.Tag);
    if (a.State == TState::Valid) text += " state=VALID";
    else if (a.State == TState::Revoked) text += " state=REVOKED";
    else text += " state=ADDPEND since=" + std::to_string(a.Since);
    text += "\n";
  }
  // Lying in the same directory, the new file can replace the old one in a single rename; the
  // fsync before that keeps a crash from leaving the name on unwritten data.
  const std::string temporary = path_ + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path_.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace pelmar
