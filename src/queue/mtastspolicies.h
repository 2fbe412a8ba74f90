// The MTA-STS policies of recipient domains: looked up when mail goes to
// a domain's exchangers, kept in a folder of the data directory (one file
// per domain) until their max_age ends, so that an attacker who later
// removes the TXT record or blocks the HTTPS fetch gains nothing.
//
//   TStsPolicies::For(domain, now, source): the policy that holds for the
//     domain now, or none. The TXT record at _mta-sts.DOMAIN names the
//     policy's id: a policy held with another id, none held, or one held
//     for more than half its max_age (at most a day) is fetched anew; a
//     fetch that fails keeps the one held (and is not tried again for five
//     minutes). Without a TXT record the held policy counts while it lasts.
//   FetchStsPolicy(domain, caFile, resolve, stopped, body, error): GET
//     https://mta-sts.DOMAIN/.well-known/mta-sts.txt, the certificate
//     checked against the system's CA store and `caFile`, the name
//     resolved by `resolve` only (to an IPv4 or IPv6 address); true with a 200 reply of type
//     text/plain of at most 64 KiB.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/mtasts.h"

namespace pelmar {

struct TStsSource {
  // The TXT records of a name (their strings joined); none when the name
  // servers could not say.
  std::function<std::optional<std::vector<std::string>>(const std::string& name)> Txt;
  std::function<bool(const std::string& domain, std::string& body, std::string& error)> Fetch;
  std::function<void(int level, const std::string& text)> Log;
};

class TStsPolicies {
 public:
  static constexpr time_t kRetryAfterFailure = 300;
  static constexpr size_t kMaxPolicyBytes = 64 * 1024;

  explicit TStsPolicies(std::string directory) : directory_(std::move(directory)) {}

  std::optional<TStsPolicy> For(const std::string& domain, time_t now, const TStsSource& source);

 private:
  struct THeld {
    std::string Id;
    time_t Fetched = 0;
    TStsPolicy Policy;
  };
  std::optional<THeld> Read(const std::string& domain) const;
  void Write(const std::string& domain, const std::string& id, time_t fetched,
             const std::string& body) const;
  std::string PathOf(const std::string& domain) const;
  bool Failing(const std::string& domain, time_t now);
  void NoteFailure(const std::string& domain, time_t now);

  std::string directory_;
  std::mutex lock_;
  std::map<std::string, time_t> failedAt_;
};

bool FetchStsPolicy(const std::string& domain, const std::string& caFile,
                    std::function<std::optional<std::string>(const std::string& host)> resolve,
                    std::function<bool()> stopped, std::string& body, std::string& error);

}  // namespace pelmar
