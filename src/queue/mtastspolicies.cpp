// MTA-STS policies held and fetched: see mtastspolicies.h.
#include "queue/mtastspolicies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <sstream>

#include "acme/httpsclient.h"
#include "foundation/asciicase.h"
#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Keeps MTA-STS policies on disk and decides for a delivery whether the held one still counts or a
// new one must be fetched. For reads the stored file, drops it when expired, asks the source for
// the id in the TXT record and fetches if that is due. A valid policy is stored and returned; a
// failure is noted in memory and holds back the next try. Threads share the folder, where a rename
// swaps files whole, and the failure map, guarded by lock_. FetchStsPolicy makes the HTTPS request
// and checks the reply.
constexpr time_t kMaxRefresh = 86400;

// A domain as a file name: host name characters only.
bool FileNameOk(const std::string& domain) {
  // No slash and no leading dot, so PathOf can't lead out of the folder by way of "..". A domain
  // name in text form has at most 253 characters.
  return !domain.empty() && domain.size() <= 253 && domain.front() != '.' &&
         std::all_of(domain.begin(), domain.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

}  // namespace

std::string TStsPolicies::PathOf(const std::string& domain) const {
  return directory_ + "/" + domain;
}

// The file is one line with the id, a tab and the time of the fetch, then the policy text as it
// was served, which is parsed again at each read. Whatever can't be read or parsed gives none, so
// For treats it as never fetched.
std::optional<TStsPolicies::THeld> TStsPolicies::Read(const std::string& domain) const {
  std::ifstream in(PathOf(domain), std::ios::binary);
  std::string head;
  if (!in || !std::getline(in, head)) return std::nullopt;
  const size_t tab = head.find('\t');
  if (tab == std::string::npos) return std::nullopt;
  std::ostringstream body;
  body << in.rdbuf();
  const auto policy = ParseStsPolicy(body.str());
  if (!policy) return std::nullopt;
  THeld held{head.substr(0, tab), 0, *policy};
  try {
    held.Fetched = static_cast<time_t>(std::stoll(head.substr(tab + 1)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return held;
}

// Written beside and renamed over the old one: a reader sees one or the other.
void TStsPolicies::Write(const std::string& domain, const std::string& id, time_t fetched,
                         const std::string& body) const {
  mkdir(directory_.c_str(), 0700);
  const std::string path = PathOf(domain);
  // A name of its own: two deliveries may store one domain's policy at once.
  static std::atomic<unsigned> stores{0};
  const std::string temporary = Format("%s.new%u.%u", path.c_str(), unsigned(getpid()), ++stores);
  const std::string text = Format("%s\t%lld\n", id.c_str(), static_cast<long long>(fetched)) + body;
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // Synced before the rename, so that a crash can't leave the final name on a file whose contents
  // never reached the disk.
  const bool written = WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) unlink(temporary.c_str());
}

bool TStsPolicies::Failing(const std::string& domain, time_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = failedAt_.find(domain);
  if (found == failedAt_.end()) return false;
  // After 299 seconds the domain still counts as failing; at 300 the entry is dropped and a fetch
  // may be tried.
  if (now - found->second < kRetryAfterFailure) return true;
  failedAt_.erase(found);
  return false;
}

void TStsPolicies::NoteFailure(const std::string& domain, time_t now) {
  std::lock_guard<std::mutex> guard(lock_);
  // Bounds the memory: at 10000 domains the whole map is forgotten, which costs no more than an
  // early new try for some.
  if (failedAt_.size() >= 10000) failedAt_.clear();
  failedAt_[domain] = now;
}

std::optional<TStsPolicy> TStsPolicies::For(const std::string& recipientDomain, time_t now,
                                            const TStsSource& source) {
  const std::string domain = AsciiLower(recipientDomain);
  if (!FileNameOk(domain)) return std::nullopt;
  std::optional<THeld> held = Read(domain);
  if (held && held->Fetched + held->Policy.MaxAge <= now) held.reset();  // expired
  std::optional<std::string> id;
  if (const auto texts = source.Txt("_mta-sts." + domain)) id = StsRecordId(*texts);
  // A max_age of 604800 is fresh for 86400 seconds, since half of it (302400) is over the cap; one
  // of 3600 is fresh for 1800.
  const bool fresh =
      held && now - held->Fetched < std::min<time_t>(held->Policy.MaxAge / 2, kMaxRefresh);
  // `!id` comes first because the next test dereferences it. Without an id a held policy goes on
  // counting. An id other than the held one leads to a fetch even while the policy is fresh,
  // unless a recent failure holds it back.
  if (!id || (held && held->Id == *id && fresh) || Failing(domain, now))
    return held ? std::optional<TStsPolicy>(held->Policy) : std::nullopt;
  std::string body, error;
  std::optional<TStsPolicy> fetched;
  if (source.Fetch(domain, body, error)) {
    fetched = ParseStsPolicy(body);
    if (!fetched) error = "not a valid policy";
  }
  if (!fetched) {
    NoteFailure(domain, now);
    source.Log(1, Format("QUEUE-THREAD ERROR MTA-STS %s: policy not fetched (%s)%s", domain.c_str(),
                         error.c_str(), held ? "; the one held still counts" : ""));
    return held ? std::optional<TStsPolicy>(held->Policy) : std::nullopt;
  }
  // The fetched policy is returned even when it could not be stored; a later call then finds none
  // or the older one and may fetch again.
  Write(domain, *id, now, body);
  source.Log(2, Format("QUEUE-THREAD MTA-STS %s: policy %s fetched (mode %s, max_age %ld)",
                       domain.c_str(), id->c_str(),
                       fetched->Mode == TStsMode::kEnforce   ? "enforce"
                       : fetched->Mode == TStsMode::kTesting ? "testing"
                                                             : "none",
                       fetched->MaxAge));
  return fetched;
}

bool FetchStsPolicy(const std::string& domain, const std::string& caFile,
                    std::function<std::optional<std::string>(const std::string& host)> resolve,
                    std::function<bool()> stopped, std::string& body, std::string& error) {
  const std::string host = "mta-sts." + domain;
  // Only the server's own resolver names the policy host.
  const std::optional<std::string> address = resolve(host);
  if (!address) {
    error = "no address for " + host;
    return false;
  }
  // The client is given the address found above for whatever name it asks, so its resolver makes
  // no second lookup.
  THttpsClient client(
      caFile, [address](const std::string&) { return address; }, std::move(stopped));
  THttpReply reply;
  if (!client.Request("GET", "https://" + host + "/.well-known/mta-sts.txt", "", reply, error))
    return false;
  const std::string type = AsciiLower(reply.Header("content-type"));
  if (reply.Status != 200) {
    error = Format("HTTP status %ld", reply.Status);
  } else if (!type.starts_with("text/plain")) {
    error = "content type " + (type.empty() ? std::string("missing") : type);
  } else if (reply.Body.size() > TStsPolicies::kMaxPolicyBytes) {
    error = "policy over 64 KiB";
  } else {
    body = std::move(reply.Body);
    return true;
  }
  return false;
}

}  // namespace pelmar
