// Entries waiting for delivery: see duelist.h.
#include "queue/duelist.h"

#include <algorithm>

namespace pelmar {

// The set is emptied on both switches: each listing starts without old bases, and afterwards they
// may be added again.
void TDueList::Listing(bool on) {
  std::lock_guard<std::mutex> guard(lock_);
  listing_ = on;
  doneWhileListing_.clear();
}

bool TDueList::Add(const TMList& message, const std::string& route, unsigned pass, bool first) {
  std::lock_guard<std::mutex> guard(lock_);
  const std::string& base = message.Base;
  if (items_.count(base) != 0 || doneWhileListing_.count(base) != 0) return false;
  // The base goes into a general order and, with a route, into that route's order too. Whichever
  // is asked first hands it out; the Taken flag makes the other skip it.
  items_[base] = TItem{TDueEntry{message, pass}};
  if (first) first_.push_back(base);
  else order_.push_back(base);
  if (!route.empty()) {
    std::deque<std::string>& same = byRoute_[route];
    if (first) same.push_front(base);
    else same.push_back(base);
  }
  if (pass != 0) ++left_[pass];
  ++waiting_;
  return true;
}

// The caller holds lock_. A taken entry stays in items_ until Done, which is what keeps Add from
// accepting it a second time.
std::optional<TDueEntry> TDueList::TakeFromLocked(std::deque<std::string>& order) {
  while (!order.empty()) {
    auto item = items_.find(order.front());
    order.pop_front();
    if (item == items_.end() || item->second.Taken) continue;
    item->second.Taken = true;
    --waiting_;
    return item->second.Entry;
  }
  return std::nullopt;
}

std::optional<TDueEntry> TDueList::TakeLocked() {
  if (auto entry = TakeFromLocked(first_)) return entry;
  return TakeFromLocked(order_);
}

std::optional<TDueEntry> TDueList::Take() {
  std::lock_guard<std::mutex> guard(lock_);
  return TakeLocked();
}

std::optional<TDueEntry> TDueList::TakeFor(const std::string& route) {
  std::lock_guard<std::mutex> guard(lock_);
  auto same = byRoute_.find(route);
  if (same == byRoute_.end()) return std::nullopt;
  std::optional<TDueEntry> entry = TakeFromLocked(same->second);
  // Drops the emptied route, so that byRoute_ does not grow with each route seen.
  if (same->second.empty()) byRoute_.erase(same);
  return entry;
}

bool TDueList::Done(const std::string& base) {
  std::lock_guard<std::mutex> guard(lock_);
  auto item = items_.find(base);
  if (item == items_.end()) return false;
  bool last = false;
  // Entries of pass 0 are not counted in left_, so for them the result is false.
  auto left = left_.find(item->second.Entry.Pass);
  if (left != left_.end() && --left->second == 0) {
    left_.erase(left);
    last = true;
  }
  // An entry ended without having been taken still counts as waiting.
  if (!item->second.Taken) --waiting_;
  items_.erase(item);
  if (listing_) doneWhileListing_.insert(base);
  if (items_.empty()) {
    // What the orders still name is gone: they start afresh.
    first_.clear();
    order_.clear();
    byRoute_.clear();
  }
  return last;
}

size_t TDueList::Left(unsigned pass) {
  std::lock_guard<std::mutex> guard(lock_);
  auto left = left_.find(pass);
  return left == left_.end() ? 0 : left->second;
}

int TDueList::Hire(int limit) {
  std::lock_guard<std::mutex> guard(lock_);
  // Limit 4, one worker and five waiting give min(3, 4) = 3. The caller must start that many, as
  // they count from here on.
  const int wanted =
      std::min(limit - workers_, static_cast<int>(std::min<size_t>(waiting_, limit)));
  if (wanted <= 0) return 0;
  workers_ += wanted;
  return wanted;
}

// Finding nothing and being counted out happen under one lock, so a Hire after a later Add sees
// the free place. A worker that gets none must end without calling again.
std::optional<TDueEntry> TDueList::TakeOrLeave(bool working) {
  std::lock_guard<std::mutex> guard(lock_);
  std::optional<TDueEntry> entry;
  if (working) entry = TakeLocked();
  if (!entry) --workers_;
  return entry;
}

}  // namespace pelmar
