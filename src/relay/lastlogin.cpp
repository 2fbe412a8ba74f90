// The POP-before-SMTP table in "LAST.DB".
#include "relay/lastlogin.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "foundation/file.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"

namespace pelmar {

// Keeps recent POP3 logins in a small text file and answers whether an address has one that is
// still live. Nothing is cached in memory: recording and checking both read the file anew and
// filter it by the clock, and recording then writes it back whole. Both take the same lock first
// and give up if it can't be had.
TLastLogin::TLastLogin(const std::string& dataDir, int minutes, TLifetime* life, TClock clock)
    : minutes_(minutes), life_(life), clock_(std::move(clock)) {
  path_ = dataDir;
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  path_ += "LAST.DB";
  // Calling an empty std::function throws, so a missing clock is replaced here once.
  if (!clock_) clock_ = [] { return std::time(nullptr); };
}

bool TLastLogin::Lock() {
  using namespace std::chrono_literals;
  // Waits in slices of 100 ms so that a dropped alive flag is noticed. With a null `life_` it
  // waits until the lock is free. After true the caller must unlock.
  while (!lock_.try_lock_for(100ms)) {
    if (life_ && !life_->Alive()) return false;
  }
  return true;
}

TLastLogin::TEntries TLastLogin::LoginLoad(std::time_t now) {
  TEntries entries;
  if (::access(path_.c_str(), R_OK) != 0) return entries;
  TFile file(path_, TFile::kSmallBuffer, TFile::kRead);
  std::string line;
  while (static_cast<int>(entries.size()) < kMaxEntries && file.ReadLine(line)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    std::time_t when = static_cast<std::time_t>(std::atoll(line.c_str() + comma + 1));
    // With 10 minutes, a login at 1000 is kept while now is at most 1600 and left out from 1601.
    if (when + static_cast<std::time_t>(minutes_) * 60 >= now)
      entries.emplace_back(line.substr(0, comma), when);
  }
  return entries;
}

bool TLastLogin::LoginSave(const TEntries& entries) {
  TFile file(path_, TFile::kSmallBuffer, TFile::kWrite);
  for (const auto& [addr, when] : entries) {
    file.WriteText(Format("%s,%lld\n", addr.c_str(), static_cast<long long>(when)));
  }
  return file.Close();
}

void TLastLogin::LoginRecord(const std::string& addr) {
  if (!Lock()) return;
  std::time_t now = clock_();
  TEntries entries = LoginLoad(now);
  auto it =
      std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == addr; });
  if (it != entries.end()) {
    // A known address is renewed in place, so it keeps one entry and needs no room.
    it->second = now;
  } else {
    if (static_cast<int>(entries.size()) >= kMaxEntries) {
      // The table is full: the login that expires first gives way.
      entries.erase(
          std::min_element(entries.begin(), entries.end(),
                           [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    entries.emplace_back(addr, now);
  }
  // Still under the lock: were it released after the load, two logins at once could each save a
  // table without the other's entry.
  LoginSave(entries);
  lock_.unlock();
}

bool TLastLogin::LoginCheck(const std::string& addr) {
  if (!Lock()) return false;
  TEntries entries = LoginLoad(clock_());
  // `entries` is this call's own copy, so the search needs no lock.
  lock_.unlock();
  return std::any_of(entries.begin(), entries.end(),
                     [&](const auto& e) { return e.first == addr; });
}

}  // namespace pelmar
