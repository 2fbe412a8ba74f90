// Failed logins and the blocks of password guessers.
#include "defence/loginguard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/format.h"
#include "net/address.h"

namespace pelmar {
namespace {

// Counts failed logins in memory and turns a full count into a timed block kept in a text file. A
// failure runs from Failed through Count to StartBlock, which updates blocks_ and calls Save;
// Blocked looks keys up in blocks_, calling Reload first when the clock shows a new second. The
// private methods take no lock themselves, so their callers must hold lock_. ReadBlocks and
// RemoveBlocks work on the file alone, and a running guard learns of a removal through the file's
// changed inode or time.
std::time_t Now() { return std::time(nullptr); }

// "source TAB user TAB until TAB offences" lines; bad lines are skipped.
std::vector<TLoginBlock> ReadFile(const std::string& path) {
  std::vector<TLoginBlock> blocks;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line) && blocks.size() < TLoginGuard::kMaxBlocks) {
    std::istringstream fields(line);
    TLoginBlock block;
    std::string until, offences;
    if (!std::getline(fields, block.Source, '\t') || !std::getline(fields, block.User, '\t') ||
        !std::getline(fields, until, '\t') || !std::getline(fields, offences))
      continue;
    block.Until = static_cast<std::time_t>(std::atoll(until.c_str()));
    block.Offences = std::atoi(offences.c_str());
    // An IPv6 source such as "2001:db8::/64" is cut at the slash before the check; without a
    // slash, find gives npos and the whole text is checked.
    const std::string host = block.Source.substr(0, block.Source.find('/'));
    if (!TAddress::Parse(host)) continue;
    blocks.push_back(std::move(block));
  }
  return blocks;
}

bool WriteFile(const std::string& path, const std::vector<TLoginBlock>& blocks) {
  std::string text;
  for (const TLoginBlock& b : blocks)
    text += Format("%s\t%s\t%lld\t%d\n", b.Source.c_str(), b.User.c_str(),
                   static_cast<long long>(b.Until), b.Offences);
  const std::string temporary = path + ".new";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A short write counts as a failure. The fsync comes before the rename, so that the name never
  // moves to a file whose text has not reached the disk.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when the write
  // failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> TLoginGuard::SourceOf(const std::string& address, int v6Bits) {
  std::optional<TAddress> parsed = TAddress::Parse(address);
  if (!parsed) return std::nullopt;
  TAddress group = PeerGroup(*parsed, v6Bits);
  if (group.IsV4()) return group.Text();
  return group.Text() + "/" + std::to_string(v6Bits);
}

bool TLoginGuard::IsLoopback(const std::string& address) {
  std::optional<TAddress> parsed = TAddress::Parse(address);
  return parsed && parsed->IsLoopback();
}

// An empty clock falls back to the system time. The file is read here, so blocks from an earlier
// run hold from the first login on.
TLoginGuard::TLoginGuard(std::string path, TLoginPolicy policy, TTrusted trusted, TLogLine log,
                         TClock clock)
    : path_(std::move(path)),
      policy_(policy),
      trusted_(std::move(trusted)),
      log_(std::move(log)),
      clock_(clock ? std::move(clock) : TClock(Now)) {
  std::lock_guard<std::mutex> guard(lock_);
  Reload();
}

void TLoginGuard::Reload() {
  struct stat st;
  // A file that can't be examined counts as no blocks, so deleting it lifts them all. The cleared
  // mark makes a file that appears later be read.
  if (::stat(path_.c_str(), &st) != 0) {
    blocks_.clear();
    seen_ = {};
    return;
  }
  // Every writer renames a new file into place: another inode or time is
  // another text.
  if (TFileMark{st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec} == seen_) return;
  seen_ = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  blocks_.clear();
  // The key is copied before the assignment moves the strings out of block. If two lines share a
  // source and user, the later one wins.
  for (TLoginBlock& block : ReadFile(path_)) blocks_[{block.Source, block.User}] = std::move(block);
}

void TLoginGuard::Save() {
  std::vector<TLoginBlock> blocks;
  for (const auto& [key, block] : blocks_) blocks.push_back(block);
  WriteFile(path_, blocks);
  struct stat st;
  // Marks the guard's own file as seen, so that the next Reload does not parse it again.
  if (::stat(path_.c_str(), &st) == 0) seen_ = {st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

bool TLoginGuard::InForce(const TKey& key, std::time_t now) {
  auto block = blocks_.find(key);
  // A block ends at the second Until itself: with Until 1000 it holds at 999 and no longer at
  // 1000.
  return block != blocks_.end() && block->second.Until > now;
}

bool TLoginGuard::Blocked(const std::string& address, const std::string& user) {
  if (policy_.Failures <= 0 || IsLoopback(address)) return false;
  std::optional<std::string> source = SourceOf(address, policy_.V6Bits);
  if (!source) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const std::time_t now = clock_();
  // Another program may have lifted a block: the file is looked at once a
  // second at most.
  if (now != checked_) {
    checked_ = now;
    Reload();
  }
  if (InForce({*source, ""}, now)) return true;
  return !user.empty() && InForce({*source, user}, now);
}

// One failure can count twice, under the source alone and under the source with the user. The
// predicate gets the address as passed in, not the grouped network, and runs under lock_, so it
// must not call back into this guard.
void TLoginGuard::Failed(const std::string& address, const std::string& user) {
  if (policy_.Failures <= 0 || IsLoopback(address)) return;
  std::optional<std::string> source = SourceOf(address, policy_.V6Bits);
  if (!source) return;
  std::lock_guard<std::mutex> guard(lock_);
  const std::time_t now = clock_();
  if (!trusted_ || !trusted_(address)) Count({*source, ""}, now);
  if (!user.empty()) Count({*source, user}, now);
}

void TLoginGuard::Succeeded(const std::string& address, const std::string& user) {
  std::optional<std::string> source = SourceOf(address, policy_.V6Bits);
  if (!source) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Only this account's count goes. The count of the whole source stays, so one good login does
  // not hide failures on other accounts, and a block already begun runs on.
  counts_.erase({*source, user});
}

void TLoginGuard::Count(const TKey& key, std::time_t now) {
  // Failures during a block are not counted and do not prolong it.
  if (InForce(key, now)) return;
  auto found = counts_.find(key);
  if (found == counts_.end()) {
    MakeRoom(now);
    found = counts_.emplace(key, TCount{0, now}).first;
  }
  TCount& count = found->second;
  // The window is fixed at the first failure and does not slide: with Window 600, a failure 599
  // seconds later still adds up, one at 600 starts a new count.
  if (now - count.First >= policy_.Window) count = {0, now};
  if (++count.Failures < policy_.Failures) return;
  // Copied out because count refers into the entry erased next. With Failures 10, the tenth
  // failure gets here and the key's next count starts from zero.
  const int failures = count.Failures;
  counts_.erase(found);
  StartBlock(key, failures, now);
}

void TLoginGuard::StartBlock(const TKey& key, int failures, std::time_t now) {
  TLoginBlock& block = blocks_[key];
  // An offence long after the last block ended starts from the first length.
  if (block.Until != 0 && now - block.Until > policy_.MaxBlock) block.Offences = 0;
  block.Source = key.first;
  block.User = key.second;
  ++block.Offences;
  long long seconds = policy_.Block;
  // With Block 600 the lengths run 600, 1200, 2400 and so on to 76800 for the eighth; the ninth
  // would be 153600 and is cut to 86400. Stopping at MaxBlock also keeps a large offence number
  // from overflowing seconds.
  for (int i = 1; i < block.Offences && seconds < policy_.MaxBlock; ++i) seconds *= 2;
  seconds = std::min<long long>(seconds, policy_.MaxBlock);
  block.Until = now + static_cast<std::time_t>(seconds);
  // Ended blocks are kept to remember their offences; the file stays bounded.
  for (auto it = blocks_.begin(); it != blocks_.end() && blocks_.size() > kMaxBlocks;) {
    if (it->second.Until <= now) it = blocks_.erase(it);
    else ++it;
  }
  Save();
  // The log function runs with lock_ held, so it must not call this guard: std::mutex can't be
  // locked twice by one thread.
  if (!log_) return;
  if (key.second.empty())
    log_(Format("MAIL-SERVER Login block %s for %lld seconds after %d failed logins",
                key.first.c_str(), seconds, failures));
  else
    log_(Format("MAIL-SERVER Login block %s user %s for %lld seconds after %d failed logins",
                key.first.c_str(), key.second.c_str(), seconds, failures));
}

void TLoginGuard::MakeRoom(std::time_t now) {
  if (counts_.size() < kMaxCounts) return;
  // Counts whose window has passed go first, since Count would restart them anyway. Only if that
  // frees no place does the loop below drop the count with the earliest first failure.
  for (auto it = counts_.begin(); it != counts_.end();) {
    if (now - it->second.First >= policy_.Window) it = counts_.erase(it);
    else ++it;
  }
  while (counts_.size() >= kMaxCounts) {
    auto oldest = std::min_element(
        counts_.begin(), counts_.end(),
        [](const auto& a, const auto& b) { return a.second.First < b.second.First; });
    counts_.erase(oldest);
  }
}

std::vector<TLoginBlock> TLoginGuard::ReadBlocks(const std::string& path, std::time_t now) {
  std::vector<TLoginBlock> blocks = ReadFile(path);
  // Ended blocks stay in the file for their offences, so they are filtered out here.
  std::erase_if(blocks, [now](const TLoginBlock& b) { return b.Until <= now; });
  return blocks;
}

bool TLoginGuard::RemoveBlocks(const std::string& path, const std::string& address,
                               std::time_t now) {
  // The blocks of any network the address lies in: the prefix length of
  // the blocks may not be today's.
  const std::optional<TAddress> host = TAddress::Parse(address);
  std::vector<TLoginBlock> blocks = ReadFile(path);
  auto of = [&](const TLoginBlock& b) {
    // The text match serves a source copied as listed; the network match below serves a single
    // address inside it.
    if (b.Source == address) return true;
    std::optional<TPrefix> network = TPrefix::Parse(b.Source);
    return host && network && network->Contains(*host);
  };
  // If the matching blocks have all ended, the answer is false and the file stays untouched,
  // offences included.
  if (std::none_of(blocks.begin(), blocks.end(),
                   [&](const TLoginBlock& b) { return of(b) && b.Until > now; }))
    return false;
  // The lifted blocks go with their offences: a lifted source starts anew.
  std::erase_if(blocks, of);
  return WriteFile(path, blocks);
}

}  // namespace pelmar
