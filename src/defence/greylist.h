// `TGreylist`: greylisting. A message from a source not seen before is
// deferred once: the first try of each triplet (client network, sender,
// recipient) is answered "try again later", and a try of the same triplet
// after `Delay` seconds (and within `Retry` of the first) passes. A source
// that retried so gets onto the pass list and passes at once, with any
// sender and recipient, until `Keep` seconds after its last message.
// Spam engines that never retry never get through; real servers retry and
// lose only the delay once.
//
//   Check(address, sender, recipient): kPass, or kDefer with the seconds
//     left. The client network is the address's /24 (IPv4) or its IPv6
//     network of `V6Bits` (a /64 unless set), as the servers of one sender
//     retry from neighbouring addresses.
//     Sender and recipient are compared without regard to case; a null
//     sender counts as one.
//
// The state lives in memory and in a file of the data directory (kFileName)
// that outlasts restarts: every change is appended as one line, and the
// file is written anew (under a temporary name, renamed) when it holds
// twice as many lines as there are entries, and at the start. At most
// `MaxEntries` triplets and as many pass-list sources are kept: past that
// the oldest go, so a flood of new triplets never grows the file or the
// memory without end. A file that can't be written costs the persistence,
// never the check. Safe from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "net/address.h"

namespace pelmar {

struct TGreylistPolicy {
  int Delay = 300;
  int Retry = 2 * 86400;
  int Keep = 35 * 86400;
  size_t MaxEntries = 100000;
  int V6Bits = kPeerGroupV6Bits;
};

enum class TGreylistVerdict { kPass, kDefer };

struct TGreylistAnswer {
  TGreylistVerdict Verdict = TGreylistVerdict::kPass;
  int SecondsLeft = 0;
};

class TGreylist {
 public:
  static constexpr const char* kFileName = "GREYLIST.DB";
  using TClock = std::function<std::time_t()>;

  TGreylist(std::string path, TGreylistPolicy policy, TClock clock = {});
  ~TGreylist();
  TGreylist(const TGreylist&) = delete;
  TGreylist& operator=(const TGreylist&) = delete;

  TGreylistAnswer Check(const std::string& address, const std::string& sender,
                        const std::string& recipient);
  size_t Triplets() const;
  size_t Passed() const;

 private:
  void Load();
  void Append(char kind, const std::string& key, std::time_t time);
  void Rewrite();
  void Expire(std::time_t now);
  void Bound(std::map<std::string, std::time_t>& entries);

  std::string path_;
  TGreylistPolicy policy_;
  TClock clock_;
  mutable std::mutex lock_;
  std::map<std::string, std::time_t> triplets_;  // key -> first try
  std::map<std::string, std::time_t> passed_;    // network -> last message
  size_t lines_ = 0;                             // in the file
  std::time_t expired_ = 0;                      // when entries were last expired
  int fd_ = -1;                                  // the file, open for appending
};

}  // namespace pelmar
