// `TBoxFiles`: the names in a box directory; `TBoxIndex`: the records of
// one box in memory, by base name.
//
// The index is built from the files by the box's first scan and kept up to
// date by every change the box makes, so that a listing reads no record
// file: a box of 50,000 messages is listed without reading 50,000 files.
// The files stay the truth: Refresh finds records added or removed by hand,
// by the directory's time stamp. Everything but Removing and BeingRemoved
// is called under the box lock.
//
//   TBoxFiles::List(dir): the bases of records and of message texts
//     (sorted: base names begin with the time they were stored, so name
//     order is arrival order), the bases of last errors, and the full names
//     of files in the making ("DT_", "MT_", "ET_").
//   Put, Erase, Change(base, change): the index follows a change the box
//     made; Change applies `change` to an indexed record, if there is one.
//   Rebuilt(dir): the index is about to be built from the files of `dir`.
//   Refresh(dir, read): brings the index up to date with the directory,
//     reading a record not yet indexed through `read`.
//   Removing(base, on): a record the box unlinks outside its lock: out of
//     the index already, and no Refresh meanwhile takes it back in.
#pragma once

#include <time.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/record.h"

namespace pelmar {

struct TBoxFiles {
  std::vector<std::string> Records;
  std::vector<std::string> Texts;
  std::vector<std::string> Errors;
  std::vector<std::string> Unfinished;

  static TBoxFiles List(const std::string& dir);
};

class TBoxIndex {
 public:
  using TRecords = std::map<std::string, TDf, std::less<>>;
  using TRead = std::function<bool(const std::string& base, TDf& df)>;

  const TRecords& Records() const { return records_; }
  void Put(const std::string& base, const TDf& df) { records_[base] = df; }
  void Erase(const std::string& base) { records_.erase(base); }
  void Change(const std::string& base, const std::function<void(TDf&)>& change);
  void Clear() { records_.clear(); }
  // Adds a record read by the first scan, which comes in name order.
  void Append(const std::string& base, TDf df) {
    records_.emplace_hint(records_.end(), base, std::move(df));
  }
  void Rebuilt(const std::string& dir);
  void Refresh(const std::string& dir, const TRead& read);
  void Removing(const std::string& base, bool on);

 private:
  bool BeingRemoved(std::string_view base);
  // Whether the directory holds exactly the indexed records.
  bool MatchesDirectory(const std::string& dir);
  void MarkSeen(const std::string& dir);

  TRecords records_;
  std::mutex removingLock_;  // guards removing_
  std::set<std::string, std::less<>> removing_;
  timespec seenMtime_{};  // the directory's time stamp when last read
  timespec seenAt_{};     // when that was
};

}  // namespace pelmar
