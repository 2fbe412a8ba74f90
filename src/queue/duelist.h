// TDueList: the queue entries that wait for a delivery attempt or are in
// one. A pass adds its due entries in its order; a message just accepted is
// put before them. Delivery workers take the entries (Take, or TakeFor for
// a connection that can carry another message of its route) and report the
// end of each attempt (Done). An entry is in the list once: one that waits
// or is being tried is not added again, nor, while a pass lists the queue,
// one whose attempt ended meanwhile (the listing may show it as it was
// before that attempt). Safe to use from several threads.
//
//   Listing(on): on from before a pass lists the queue until its entries
//     are added.
//   Add(message, route, pass, first): false when the entry is in the list
//     (or was just tried, see above). `route` keys TakeFor (empty: never
//     asked for); `pass` numbers the pass that adds it (0 for none); `first`
//     puts it before every entry added without.
//   Take(): the next waiting entry, or none.
//   TakeFor(route): the next waiting entry of `route`, or none.
//   Done(base): the attempt on a taken entry has ended; it leaves the list.
//     True when it was the last entry of its pass.
//   Left(pass): entries of `pass` still waiting or being tried.
//
// The workers themselves are counted here too, so that one that finds
// nothing to do and ends is never missed by an entry added meanwhile:
//   Hire(limit): how many workers to start now (counted as working from
//     then on): enough for the waiting entries, at most `limit` in all.
//   TakeOrLeave(working): a worker's Take; with `working` false or nothing
//     waiting, none, and the worker is counted out.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "store/mailbox.h"

namespace pelmar {

struct TDueEntry {
  TMList Message;
  unsigned Pass = 0;
};

class TDueList {
 public:
  void Listing(bool on);
  bool Add(const TMList& message, const std::string& route, unsigned pass, bool first = false);
  std::optional<TDueEntry> Take();
  std::optional<TDueEntry> TakeFor(const std::string& route);
  bool Done(const std::string& base);
  size_t Left(unsigned pass);

  int Hire(int limit);
  std::optional<TDueEntry> TakeOrLeave(bool working);

 private:
  struct TItem {
    TDueEntry Entry;
    bool Taken = false;
  };
  // Takes the first entry of `order` that still waits.
  std::optional<TDueEntry> TakeFromLocked(std::deque<std::string>& order);
  std::optional<TDueEntry> TakeLocked();

  std::mutex lock_;
  std::map<std::string, TItem> items_;  // by base
  // Bases in the order they are handed out; an entry taken by another way
  // (or gone) is skipped when its turn comes.
  std::deque<std::string> first_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, std::deque<std::string>> byRoute_;
  std::map<unsigned, size_t> left_;  // by pass
  size_t waiting_ = 0;
  int workers_ = 0;
  bool listing_ = false;
  std::set<std::string> doneWhileListing_;
};

}  // namespace pelmar
