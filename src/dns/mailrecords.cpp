// The mail server's own records; see mailrecords.h.
#include "dns/mailrecords.h"

#include "dns/dnspacket.h"

namespace pelmar {

namespace {

// Builds wire-format records for a mail server from its names and ports. The host name is encoded
// once and serves as target of the MX and offered SRV records; if it can't be encoded, nothing is
// added. Without mail domains the host's parent is used, so "mail.example." gives "example.",
// while "mail." gives none. Domains or service names that can't be encoded are skipped singly.
void Put16(std::vector<uint8_t>& out, int value) {
  out.push_back(uint8_t(value >> 8));
  out.push_back(uint8_t(value));
}

}  // namespace

void MailRecords(const TMailNames& names, const std::vector<TAddress>& addresses,
                 std::vector<TZoneRecord>& whole, std::vector<TZoneRecord>& typed) {
  std::vector<uint8_t> host;
  if (!EncodeName(names.Host, ".", host)) return;
  const std::string hostName = AbsoluteName(names.Host, ".");
  for (const TAddress& address : addresses)
    whole.push_back(AddressRecord(hostName, address, kMailRecordTtl));
  std::vector<std::string> domains;
  for (const std::string& domain : names.Domains) domains.push_back(AbsoluteName(domain, "."));
  if (domains.empty()) {
    const size_t dot = hostName.find('.');
    if (dot + 1 < hostName.size()) domains.push_back(hostName.substr(dot + 1));
  }
  struct TService {
    const char* Label;
    int Priority;
    int Port;
  };
  const TService services[] = {
      {"_submissions._tcp.", 0, names.SubmissionsPort},
      {"_submission._tcp.", 10, names.SubmissionPort},
      {"_imaps._tcp.", 0, names.ImapsPort},
      {"_imap._tcp.", 10, names.ImapPort},
      {"_pop3s._tcp.", 0, names.Pop3sPort},
      {"_pop3._tcp.", 10, names.Pop3Port},
  };
  for (const std::string& domain : domains) {
    // Filled only to test that a name can be encoded; its bytes aren't used.
    std::vector<uint8_t> check;
    if (!EncodeName(domain, ".", check)) continue;
    TZoneRecord mx{domain, kTypeMx, kMailRecordTtl, {}};
    Put16(mx.Data, 10);
    mx.Data.insert(mx.Data.end(), host.begin(), host.end());
    typed.push_back(std::move(mx));
    for (const TService& service : services) {
      TZoneRecord srv{service.Label + domain, kTypeSrv, kMailRecordTtl, {}};
      // The service labels lengthen the name, so it can pass the limit although the domain alone
      // fits.
      if (!EncodeName(srv.Name, ".", check)) continue;
      const bool offered = service.Port > 0;
      Put16(srv.Data, offered ? service.Priority : 0);
      Put16(srv.Data, offered ? 1 : 0);
      Put16(srv.Data, offered ? service.Port : 0);
      // The target follows priority, weight and port. A lone zero byte is the root name.
      if (offered) srv.Data.insert(srv.Data.end(), host.begin(), host.end());
      else srv.Data.push_back(0);
      whole.push_back(std::move(srv));
    }
  }
}

}  // namespace pelmar
