// `TLastLogin`: the POP-before-SMTP table, kept in "LAST.DB" of the data
// directory: one line "address,time" (CR LF) per POP3 login, the time in
// seconds since 1970. An entry is live while time + minutes * 60 >= now.
//
//   LoginRecord(addr): records a login from `addr` now; rewrites the file
//     with the live entries only (at most 256: when the table is full the
//     oldest entry gives way). Nothing happens when the alive flag drops
//     while waiting for the lock, or when the file can't be written.
//   LoginCheck(addr): true when a live entry has exactly `addr`. A missing
//     or unreadable file reads as an empty table. Never writes.
// Each call is atomic with respect to the others (one lock per table).
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/lifetime.h"

namespace pelmar {

class TLastLogin {
 public:
  using TClock = std::function<std::time_t()>;
  static constexpr int kMaxEntries = 256;

  // `clock` defaults to the system time.
  TLastLogin(const std::string& dataDir, int minutes, TLifetime* life, TClock clock = {});

  void LoginRecord(const std::string& addr);
  bool LoginCheck(const std::string& addr);

  const std::string& Path() const { return path_; }
  int Minutes() const { return minutes_; }

 private:
  using TEntries = std::vector<std::pair<std::string, std::time_t>>;
  bool Lock();
  TEntries LoginLoad(std::time_t now);
  bool LoginSave(const TEntries& entries);

  std::string path_;
  int minutes_;
  TLifetime* life_;
  TClock clock_;
  std::timed_mutex lock_;
};

}  // namespace pelmar
