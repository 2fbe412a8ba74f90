// Base names of stored messages: see basenames.h.
#include "store/basenames.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "foundation/format.h"

namespace pelmar {

namespace {

constexpr const char kBase32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr const char kFirstChars[] = "0abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kFirstCount = sizeof(kFirstChars) - 1;  // 27
constexpr unsigned kPidSpace = 1u << 20;                   // four base-32 digits

// Where the candidates of one directory stand.
struct TCount {
  double Second = -1;
  unsigned Next = 0;
};

}  // namespace

bool TBaseNames::Next(const std::string& dir, double now, std::string& base) {
  static std::mutex lock;
  static std::map<std::string, TCount> counts;
  unsigned next = 0;
  {
    std::lock_guard<std::mutex> hold(lock);
    TCount& count = counts[dir];
    if (now != count.Second) {
      count.Second = now;
      count.Next = 0;
    }
    if (count.Next >= kFirstCount * kPidSpace) return false;
    next = count.Next++;
  }
  const unsigned pid = static_cast<unsigned>(::getpid());
  unsigned v = (pid + next / kFirstCount) % kPidSpace;
  base = Format("%10.0f", now);
  base += kFirstChars[next % kFirstCount];
  base += kBase32[(v >> 15) & 31];
  base += '.';
  base += kBase32[(v >> 10) & 31];
  base += kBase32[(v >> 5) & 31];
  base += kBase32[v & 31];
  return true;
}

}  // namespace pelmar
