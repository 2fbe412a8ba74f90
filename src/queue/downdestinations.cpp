// Destinations found down: see downdestinations.h.
#include "queue/downdestinations.h"

namespace pelmar {

// Pass 0 matches no entry by its pass, so only the time counts there: with Since 100 the hold
// lasts until just before 160.
bool TDownDestinations::Holds(const TDown& down, double now, unsigned pass) {
  return (pass != 0 && down.Pass == pass) || now < down.Since + kHoldSeconds;
}

// The caller holds lock_. Pass 0 is given on purpose: under pressure even entries of a running
// pass go once their time is over.
void TDownDestinations::MakeRoomLocked(double now) {
  for (auto entry = down_.begin(); entry != down_.end();) {
    if (Holds(entry->second, now, 0)) ++entry;
    else entry = down_.erase(entry);
  }
  if (down_.size() >= kMaxEntries) down_.clear();
}

bool TDownDestinations::MarkDown(const std::string& name, const std::string& reason, double now,
                                 unsigned pass) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = down_.find(name);
  // Has to be asked before the entry is overwritten below. A repeated failure replaces reason,
  // time and pass, so the hold starts anew.
  const bool known = found != down_.end() && Holds(found->second, now, pass);
  // Only a new name needs room; replacing an entry does not let the map grow.
  if (found == down_.end() && down_.size() >= kMaxEntries) MakeRoomLocked(now);
  down_[name] = TDown{reason, now, pass};
  return !known;
}

std::optional<std::string> TDownDestinations::Down(const std::string& name, double now,
                                                   unsigned pass) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = down_.find(name);
  // An entry whose hold has ended stays: the pass that found it may still
  // run.
  if (found == down_.end() || !Holds(found->second, now, pass)) return std::nullopt;
  return found->second.Reason;
}

void TDownDestinations::Up(const std::string& name) {
  std::lock_guard<std::mutex> guard(lock_);
  down_.erase(name);
}

void TDownDestinations::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  down_.clear();
}

size_t TDownDestinations::Size() {
  std::lock_guard<std::mutex> guard(lock_);
  return down_.size();
}

}  // namespace pelmar
