// Greylisting.
#include "defence/greylist.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "foundation/asciicase.h"
#include "foundation/format.h"
#include "net/address.h"

namespace pelmar {
namespace {

// Keeps two maps under one mutex, first tries by triplet and last messages by network, and mirrors
// them in a log file that is replayed at construction. Check makes the decision and passes each
// change to Append, which adds a line or has Rewrite write the file anew from the maps. The map
// must therefore be changed before Append is called. The private methods take no lock: their
// callers hold lock_, which can't be locked twice by one thread.
std::time_t Now() { return std::time(nullptr); }

// The network the servers of one sender retry from.
std::string NetworkOf(const std::string& address, int v6Bits) {
  std::optional<TAddress> parsed = TAddress::Parse(address);
  // Text that is no address stands for itself as the network, which is why Check cleans the result
  // too.
  if (!parsed) return address;
  const int bits = parsed->IsV4() ? 24 : v6Bits;
  return parsed->Masked(bits).Text() + "/" + std::to_string(bits);
}

// Keys hold no TAB or line end: they are stored one to a line.
std::string Clean(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

}  // namespace

TGreylist::TGreylist(std::string path, TGreylistPolicy policy, TClock clock)
    : path_(std::move(path)), policy_(policy), clock_(clock ? std::move(clock) : TClock(Now)) {
  std::lock_guard<std::mutex> guard(lock_);
  // The order matters: Rewrite replaces the file by what the maps hold, so the old entries must be
  // loaded first. It also opens the file for the appends that follow.
  Load();
  Expire(clock_());
  Rewrite();
}

TGreylist::~TGreylist() {
  if (fd_ >= 0) ::close(fd_);
}

// Lines "T\tkey\ttime" (a triplet's first try) and "P\tnetwork\ttime" (a
// pass-list source's last message); a later line of a key replaces an
// earlier one, "D\tkey" removes a triplet that passed.
void TGreylist::Load() {
  std::ifstream in(path_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() < 3 || line[1] != '\t') continue;
    const size_t tab = line.rfind('\t');
    // Keys hold no TAB, so the last one separates the time. A "D" line has no time, and its key is
    // everything after the first TAB.
    const std::string key = line.substr(2, tab > 2 ? tab - 2 : std::string::npos);
    const std::time_t time = static_cast<std::time_t>(std::atoll(line.c_str() + tab + 1));
    switch (line[0]) {
      case 'T':
        triplets_[key] = time;
        break;
      case 'P':
        passed_[key] = time;
        break;
      case 'D':
        triplets_.erase(line.substr(2));
        break;
      default:
        break;
    }
  }
}

void TGreylist::Rewrite() {
  // The descriptor would still point to the old file after the rename, so it is closed here and
  // opened again at the end. If a step between fails, fd_ stays -1 and Append writes no lines
  // until a later Rewrite succeeds.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string text;
  for (const auto& [key, time] : triplets_)
    text += Format("T\t%s\t%lld\n", key.c_str(), static_cast<long long>(time));
  for (const auto& [key, time] : passed_)
    text += Format("P\t%s\t%lld\n", key.c_str(), static_cast<long long>(time));
  // The new file is written in full before it takes the old one's name, so a failed write leaves
  // the old file as it was.
  const std::string temporary = path_ + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path_.c_str()) != 0) {
    std::remove(temporary.c_str());
    return;
  }
  lines_ = triplets_.size() + passed_.size();
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
}

void TGreylist::Append(char kind, const std::string& key, std::time_t time) {
  if (++lines_ > 2 * (triplets_.size() + passed_.size()) + 100) {
    Rewrite();
    return;
  }
  if (fd_ < 0) return;
  const std::string line =
      kind == 'D' ? Format("D\t%s\n", key.c_str())
                  : Format("%c\t%s\t%lld\n", kind, key.c_str(), static_cast<long long>(time));
  // A line written only in part would spoil the next one, so the file is then built anew from the
  // maps.
  if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Rewrite();
}

// Drops entries from memory only. Their lines may remain in the file until the next Rewrite; after
// a restart the constructor expires them again.
void TGreylist::Expire(std::time_t now) {
  std::erase_if(triplets_, [&](const auto& e) { return now - e.second > policy_.Retry; });
  std::erase_if(passed_, [&](const auto& e) { return now - e.second > policy_.Keep; });
  expired_ = now;
}

// The oldest entries go once there are too many.
void TGreylist::Bound(std::map<std::string, std::time_t>& entries) {
  if (entries.size() <= policy_.MaxEntries) return;
  std::vector<std::time_t> times;
  times.reserve(entries.size());
  for (const auto& [key, time] : entries) times.push_back(time);
  // Cuts down to nine tenths, so that not every new entry past the limit brings another sort and
  // rewrite: with a limit of 100000, entry 100001 makes drop 10001.
  const size_t drop = entries.size() - policy_.MaxEntries * 9 / 10;
  std::nth_element(times.begin(), times.begin() + static_cast<long>(drop - 1), times.end());
  const std::time_t cut = times[drop - 1];
  // Entries with the same time as the cut go as well, so more than drop may leave.
  std::erase_if(entries, [cut](const auto& e) { return e.second <= cut; });
  Rewrite();
}

TGreylistAnswer TGreylist::Check(const std::string& address, const std::string& sender,
                                 const std::string& recipient) {
  const std::string network = Clean(NetworkOf(address, policy_.V6Bits));
  std::lock_guard<std::mutex> guard(lock_);
  const std::time_t now = clock_();
  if (now - expired_ > 3600) Expire(now);
  if (auto pass = passed_.find(network); pass != passed_.end()) {
    // Refreshed at most once an hour: a busy sender costs no line a message.
    if (now - pass->second > 3600) {
      pass->second = now;
      Append('P', network, now);
    }
    return {};
  }
  const std::string key =
      network + " " + Clean(AsciiLower(sender)) + " " + Clean(AsciiLower(recipient));
  auto triplet = triplets_.find(key);
  // Retry is tested here too, because Expire runs only about once an hour; a triplet that is too
  // old starts over as a first try.
  if (triplet == triplets_.end() || now - triplet->second > policy_.Retry) {
    triplets_[key] = now;
    Append('T', key, now);
    Bound(triplets_);
    return {TGreylistVerdict::kDefer, policy_.Delay};
  }
  const std::time_t waited = now - triplet->second;
  // Early retries leave the first time alone and so don't lengthen the wait: with a delay of 300,
  // a first try at 1000 and another at 1100 leave 200 seconds, and one at 1300 passes.
  if (waited < policy_.Delay) return {TGreylistVerdict::kDefer, int(policy_.Delay - waited)};
  // From here the whole network is known, so its triplet is no longer needed.
  triplets_.erase(triplet);
  Append('D', key, now);
  passed_[network] = now;
  Append('P', network, now);
  Bound(passed_);
  return {};
}

size_t TGreylist::Triplets() const {
  std::lock_guard<std::mutex> guard(lock_);
  return triplets_.size();
}

size_t TGreylist::Passed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return passed_.size();
}

}  // namespace pelmar
