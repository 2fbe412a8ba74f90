// TLocalViews: which of the local names a source sees (split horizon).
//
// The office's view is read from the DNS directory: its "hosts" file and
// the zone files in its "zones" folder (each file one zone; its name, less
// a ".zone" ending, is the origin unless $ORIGIN says otherwise, the owner
// of its SOA the apex), with the mail server's records when asked for and
// the reverse names of every address. The view of the others is read from
// "outside/hosts" and "outside/zones" the same way, without mail records;
// it exists only when those files do.
//
// A file with any fault is refused as a whole: it adds its problems, and
// the names it held when it was last read without one (`TLocalFiles`, kept
// across reloads by whoever creates the views) are served instead, or none
// when it never was. So an edit that breaks a file changes nothing served.
//
//   TLocalViews(dnsDir, officeHosts, officeDefault, mail, addresses, files,
//     problems): reads both views. The office is whoever `officeHosts`
//     (tokens of the relay host lists) matches, or `officeDefault` accepts
//     without them. `mail`, when given, adds its records with the
//     `addresses`. `files` (may be null) is read for the former contents of
//     refused files and then holds what this reading served.
//   ViewOf(address): the view of a source; null when it sees none.
//   Office(): the view of this machine and its mail engine.
//   Summary(): "N names in M zones" for each view, for the log.
// Read only once made: any thread may call these.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dns/localzones.h"
#include "dns/mailrecords.h"
#include "foundation/conf.h"
#include "net/address.h"
#include "net/hostlist.h"

namespace pelmar {

// What one file of local names held when it was read without a fault.
struct TLocalFile {
  std::string Apex;                  // a zone file's zone, lower case
  std::vector<TZoneRecord> Records;  // a zone file's records
  std::vector<THostsLine> Hosts;     // a hosts file's lines
};

// The files of local names last served, by path.
using TLocalFiles = std::map<std::string, std::shared_ptr<const TLocalFile>>;

// Bounds of one view: zone files, and records of all its files together.
constexpr size_t kMaxLocalZoneFiles = 1000;
constexpr size_t kMaxLocalRecords = 200000;

class TLocalViews {
 public:
  using TTrust = std::function<bool(const TAddress& address)>;

  TLocalViews(const std::string& dnsDir, const std::vector<std::string>& officeHosts,
              TTrust officeDefault, const TMailNames* mail, const std::vector<TAddress>& addresses,
              TLocalFiles* files, std::vector<TConfProblem>& problems);

  const TLocalZones* ViewOf(const TAddress& address) const;
  const TLocalZones* Office() const { return office_.get(); }
  bool Empty() const { return !office_ && !outside_; }
  std::string Summary() const;

 private:
  TAcl officeHosts_;
  bool ownHosts_;
  TTrust officeDefault_;
  std::unique_ptr<TLocalZones> office_;  // null when it holds nothing
  std::unique_ptr<TLocalZones> outside_;
};

}  // namespace pelmar
