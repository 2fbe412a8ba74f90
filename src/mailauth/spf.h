// SPF (Sender Policy Framework): whether a client address may send mail
// for a domain, by the domain's "v=spf1" TXT record.
//
//   CheckSpf(dns, ip, domain, sender, helo): the check_host() evaluation
//     of `ip` (IPv4 or IPv6 text) for `domain`, with `sender` (the MAIL
//     FROM address, or "postmaster@" + the HELO name) and the HELO name for
//     the macros. The record is parsed whole before anything is evaluated;
//     a syntax error anywhere is a permerror. Bounded as the protocol asks:
//     at most kMaxDnsTerms terms that query the DNS (include, a, mx, ptr,
//     exists, redirect) over the whole evaluation, kMaxVoidLookups lookups
//     that find nothing, kMaxMxNames exchangers per mx and kMaxPtrNames
//     names per ptr; past a bound the result is permerror.
//   TSpfOutcome::Explanation: for a fail with an exp= modifier, its text
//     expanded (safe to show: printable ASCII only); else empty.
//   SpfResultName(result): "none", "neutral", "pass", "fail", "softfail",
//     "temperror", "permerror".
#pragma once

#include <string>

#include "mailauth/authdns.h"

namespace pelmar {

enum class TSpfResult { kNone, kNeutral, kPass, kFail, kSoftFail, kTempError, kPermError };

struct TSpfOutcome {
  TSpfResult Result = TSpfResult::kNone;
  std::string Explanation;
  std::string Problem;  // why a permerror or temperror came out (for the log)
};

constexpr int kMaxDnsTerms = 10;
constexpr int kMaxVoidLookups = 2;
constexpr int kMaxMxNames = 10;
constexpr int kMaxPtrNames = 10;

TSpfOutcome CheckSpf(TAuthDns& dns, const std::string& ip, const std::string& domain,
                     const std::string& sender, const std::string& helo);
const char* SpfResultName(TSpfResult result);

}  // namespace pelmar
