// Base names of stored messages: see basenames.h.
#include "store/basenames.h"

#include <unistd.h>

#include "foundation/format.h"

namespace pelmar {

namespace {

constexpr const char kBase32[] = "0123456789abcdefghijklmnopqrstuv";
constexpr const char kFirstChars[] = "0abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kFirstCount = sizeof(kFirstChars) - 1;  // 27
constexpr unsigned kPidSpace = 1u << 20;                   // four base-32 digits

}  // namespace

bool TBaseNames::Next(double now, std::string& base) {
  if (now != second_) {
    second_ = now;
    next_ = 0;
  }
  if (next_ >= kFirstCount * kPidSpace) return false;
  const unsigned pid = static_cast<unsigned>(::getpid());
  unsigned v = (pid + next_ / kFirstCount) % kPidSpace;
  base = Format("%10.0f", now);
  base += kFirstChars[next_ % kFirstCount];
  base += kBase32[(v >> 15) & 31];
  base += '.';
  base += kBase32[(v >> 10) & 31];
  base += kBase32[(v >> 5) & 31];
  base += kBase32[v & 31];
  ++next_;
  return true;
}

}  // namespace pelmar
