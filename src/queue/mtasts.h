// MTA-STS (RFC 8461): a domain announces in a TXT record at _mta-sts.DOMAIN
// that it publishes a policy, and serves the policy over HTTPS; senders
// then deliver only to the exchangers it names, over TLS with a certificate
// valid for the exchanger's name (mode enforce), or only report what would
// have failed (testing).
//
//   StsRecordId(texts): the id of the one TXT record that begins with
//     "v=STSv1" among `texts`; none when there is none, more than one, or
//     its id is missing or malformed (1 to 32 letters and digits).
//   ParseStsPolicy(text): the policy file's fields (lines "key: value",
//     CRLF or LF); none when version STSv1, a mode, max_age (at most a
//     year) or, unless the mode is none, an mx line is missing or invalid.
//     Unknown keys are skipped; of a repeated key other than mx the first
//     counts.
//   StsMxMatches(policy, host): whether an mx pattern names the exchanger:
//     the same name (any letter case, a final dot ignored), or "*.rest"
//     for a name of one more label than rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class TStsMode : uint8_t { kNone, kTesting, kEnforce };

struct TStsPolicy {
  TStsMode Mode = TStsMode::kNone;
  std::vector<std::string> Mx;
  long MaxAge = 0;  // seconds
};

std::optional<std::string> StsRecordId(const std::vector<std::string>& texts);
std::optional<TStsPolicy> ParseStsPolicy(std::string_view text);
bool StsMxMatches(const TStsPolicy& policy, std::string_view host);

}  // namespace pelmar
