// `TAuthDns`: the DNS questions mail authentication asks (TXT records of
// SPF, DKIM keys and DMARC policies, the addresses, exchangers and reverse
// names SPF checks), as one small interface, so that the checks can be
// driven by a table of records in tests and by the system's resolver
// (`TResolverDns`, through the shared record cache) in the servers.
//
//   Ask(name, type): the records of one question, as texts: TXT the
//     character strings of each record joined, A and AAAA the address text,
//     MX and PTR the target name without its final dot. The status tells an
//     existing name without such records (kNoData) from one that does not
//     exist (kNoName) and from a question nobody could answer (kTempFail).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelmar {

class TDns;

enum class TAuthDnsStatus { kFound, kNoData, kNoName, kTempFail };

struct TAuthDnsAnswer {
  TAuthDnsStatus Status = TAuthDnsStatus::kTempFail;
  std::vector<std::string> Records;
};

class TAuthDns {
 public:
  enum class TType : uint16_t { kA = 1, kPtr = 12, kMx = 15, kTxt = 16, kAaaa = 28 };
  virtual ~TAuthDns() = default;
  virtual TAuthDnsAnswer Ask(const std::string& name, TType type) = 0;
};

// The questions asked of the system's resolver on the calling thread: as
// the machine sees the names (the office's local names first), or as the
// rest of the world does (kOutside: past the local names).
class TResolverDns : public TAuthDns {
 public:
  enum class TView { kMachine, kOutside };
  TResolverDns(TDns& dns, unsigned thread, TView view = TView::kMachine)
      : dns_(dns), thread_(thread), view_(view) {}
  TAuthDnsAnswer Ask(const std::string& name, TType type) override;

 private:
  TDns& dns_;
  unsigned thread_;
  TView view_;
};

// The TXT record data (length-prefixed character strings) as one text.
std::string JoinTxtStrings(const std::vector<uint8_t>& data);

}  // namespace pelmar
