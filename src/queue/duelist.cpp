// Due entries of a queue pass: see duelist.h.
#include "queue/duelist.h"

namespace pelmar {

// Each entry is stored once and known by its index; the pass-order cursor and the per-route queues
// both check the same taken flags, so an entry handed out one way is skipped when the other
// reaches it. Add takes no lock, so filling has to end before threads start taking.
void TDueList::Add(const TMList* message, std::string route) {
  if (!route.empty()) byRoute_[std::move(route)].push_back(entries_.size());
  entries_.push_back(message);
  taken_.push_back(0);
}

// The caller holds lock_ and has checked that the entry exists and is untaken.
const TMList* TDueList::TakeLocked(size_t index) {
  taken_[index] = 1;
  return entries_[index];
}

const TMList* TDueList::Next() {
  std::lock_guard<std::mutex> guard(lock_);
  while (next_ < entries_.size() && taken_[next_]) ++next_;
  if (next_ == entries_.size()) return nullptr;
  return TakeLocked(next_++);
}

const TMList* TDueList::NextFor(const std::string& route) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = byRoute_.find(route);
  if (found == byRoute_.end()) return nullptr;
  std::deque<size_t>& waiting = found->second;
  while (!waiting.empty() && taken_[waiting.front()]) waiting.pop_front();
  if (waiting.empty()) return nullptr;
  size_t index = waiting.front();
  waiting.pop_front();
  return TakeLocked(index);
}

}  // namespace pelmar
