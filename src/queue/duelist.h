// TDueList: the due entries of one queue pass, handed out to the delivery
// threads. Next() gives the first entry nobody has taken, in the pass's
// order; NextFor(route) the first untaken entry of one route, for a
// connection that can carry it. Each entry is handed out once. Safe to use
// from several threads.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace pelmar {

struct TMList;

class TDueList {
 public:
  // Appends an entry (not owned; it outlives the list) with its route key;
  // an empty key is never asked for by NextFor.
  void Add(const TMList* message, std::string route);
  // Null when every entry has been handed out.
  const TMList* Next();
  const TMList* NextFor(const std::string& route);
  size_t Size() const { return entries_.size(); }

 private:
  const TMList* TakeLocked(size_t index);

  std::mutex lock_;
  std::vector<const TMList*> entries_;
  std::vector<char> taken_;
  size_t next_ = 0;
  std::unordered_map<std::string, std::deque<size_t>> byRoute_;
};

}  // namespace pelmar
