// Zone files and hosts files as the office writes them: what each entry
// becomes, and every entry refused with its line and reason.
#include "dns/zonefile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns/dnspacket.h"

namespace pelmar {
namespace {

// Runs zone and hosts texts through their parsers and compares everything read, and every problem
// noted, with lists of plain text. Shown turns a record's binary data back into zone file form and
// Said does the same for problems, so that a case can be written as strings. Each table row is one
// run of a parameterised test. Whole lists are compared, so a missing, extra or reordered record
// or problem fails the case.
std::string Name(const std::vector<uint8_t>& data, size_t at) {
  return LabelsToName(data.data() + at, int(data.size() - at));
}

// Reads two bytes in network order, high byte first: 0 and 143 give 143. The caller must know that
// both bytes exist.
uint32_t Get16(const std::vector<uint8_t>& d, size_t at) { return d[at] << 8 | d[at + 1]; }

// A record in the form the zone file wrote it, its names absolute.
std::string Shown(const TZoneRecord& r) {
  std::string data;
  const std::vector<uint8_t>& d = r.Data;
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its final zero, and so for IPv4 too.
  char text[INET6_ADDRSTRLEN] = {};
  switch (r.Type) {
    case kTypeA:
      inet_ntop(AF_INET, d.data(), text, sizeof text);
      data = text;
      break;
    case kTypeAaaa:
      inet_ntop(AF_INET6, d.data(), text, sizeof text);
      data = text;
      break;
    case kTypeMx:
      data = std::to_string(Get16(d, 0)) + " " + Name(d, 2);
      break;
    case kTypeSrv:
      // Priority, weight and port take bytes 0 to 5, which puts the target name at 6.
      data = std::to_string(Get16(d, 0)) + " " + std::to_string(Get16(d, 2)) + " " +
             std::to_string(Get16(d, 4)) + " " + Name(d, 6);
      break;
    case kTypeTxt:
      // TXT data is a run of strings, each led by a length byte, so a step is that byte plus its
      // length. For "a b", c"dA and plain the length bytes stand at 0, 4 and 9. Quotes inside a
      // string are shown unescaped.
      for (size_t i = 0; i < d.size(); i += 1 + d[i])
        data += (data.empty() ? "\"" : " \"") +
                std::string(d.begin() + long(i) + 1, d.begin() + long(i) + 1 + d[i]) + "\"";
      break;
    case kTypeSoa: {
      const std::string mname = Name(d, 0);
      std::vector<uint8_t> labels;
      // The second name starts where the first ends, and the decoded text doesn't tell that
      // offset. Encoding it again does: ns.office.lan. takes 15 bytes, so the second name starts
      // at 15.
      EncodeName(mname, ".", labels);
      const std::string rname = Name(d, labels.size());
      data = mname + " " + rname;
      // The five numbers are the last 20 bytes, so counting from the end avoids measuring the
      // second name. Each is joined from two halves: one day is 1 << 16 | 20864 = 86400.
      for (size_t at = d.size() - 20; at < d.size(); at += 4)
        data += " " + std::to_string(Get16(d, at) << 16 | Get16(d, at + 2));
      break;
    }
    default:
      // The remaining types used in the cases, such as CNAME, hold a single name and nothing else.
      data = Name(d, 0);
  }
  return r.Name + " " + std::to_string(r.Ttl) + " " + TypeName(r.Type) + " " + data;
}

// "line: text" of each problem, all of them about `path`.
std::vector<std::string> Said(const std::vector<TConfProblem>& problems, const std::string& path) {
  std::vector<std::string> said;
  for (const TConfProblem& problem : problems) {
    // Checked here because the path is left out of the returned text; a mismatch is reported
    // without ending the loop.
    EXPECT_EQ(problem.Path, path);
    said.push_back(std::to_string(problem.Line) + ": " + problem.Text);
  }
  return said;
}

// One zone text with what it must yield: records in the form Shown gives them, problems in the
// form Said gives them.
struct TZoneCase {
  std::string Text;
  std::vector<std::string> Records;
  std::vector<std::string> Problems;  // "line: text"
};

class ZoneTextTest : public testing::TestWithParam<TZoneCase> {};

TEST_P(ZoneTextTest, ReadsRecordsAndNamesEveryFaultByLine) {
  std::vector<TZoneRecord> records;
  std::vector<TConfProblem> problems;
  // "office.lan." is the origin at the start, which completes relative names until a $ORIGIN line
  // changes it. The path only labels the problems.
  ParseZoneText(GetParam().Text, "office.lan.", "zones/office.lan", records, problems);
  std::vector<std::string> shown;
  for (const TZoneRecord& record : records) shown.push_back(Shown(record));
  EXPECT_EQ(shown, GetParam().Records);
  EXPECT_EQ(Said(problems, "zones/office.lan"), GetParam().Problems);
}

// In the first case 1h30m becomes 5400, and the line with a blank owner takes over www but not its
// TTL of 60, falling back to the $TTL of 3600. Cases without $TTL expect 3600 as well. In the
// third, the SOA is refused yet still lends its owner to the line after it. In the fourth, the "("
// stands inside the open quote, so only the quote is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneTextTest,
    testing::Values(
        // Origin, default TTL, "@", units, parentheses over lines, blank owners.
        TZoneCase{"$TTL 1h\n"
                  "@ IN SOA ns hostmaster ( 2024010101 ; serial\n"
                  "   1d 2h 4w 300 )\n"
                  "www 60 IN A 192.168.1.10\n"
                  "    IN AAAA fd00::10\n"
                  "@ MX 10 www\n"
                  "_imap._tcp 1h30m SRV 0 1 143 www.office.lan.\n"
                  "txt TXT \"a b\" \"c\\\"d\\065\" plain\n"
                  "Alias IN CNAME www\n"
                  "$ORIGIN sub\n"
                  "host A 10.0.0.1 ; below sub.office.lan.\n",
                  {"office.lan. 3600 SOA ns.office.lan. hostmaster.office.lan. 2024010101 86400 "
                   "7200 2419200 300",
                   "www.office.lan. 60 A 192.168.1.10", "www.office.lan. 3600 AAAA fd00::10",
                   "office.lan. 3600 MX 10 www.office.lan.",
                   "_imap._tcp.office.lan. 5400 SRV 0 1 143 www.office.lan.",
                   "txt.office.lan. 3600 TXT \"a b\" \"c\"dA\" \"plain\"",
                   "Alias.office.lan. 3600 CNAME www.office.lan.",
                   "host.sub.office.lan. 3600 A 10.0.0.1"},
                  {}},
        // The faults: each entry is left out with its own line.
        TZoneCase{
            "www A 192.168.1.300\n"
            "www AAAA 192.168.1.3\n"
            "www HINFO \"pc\" \"linux\"\n"
            "$INCLUDE other.zone\n"
            "www CH A 192.168.1.3\n"
            "a..b A 192.168.1.3\n"
            "mx MX mail\n"
            "srv SRV 0 1 port www\n"
            "t TXT \"" +
                std::string(256, 'x') +
                "\"\n"
                "www\n"
                "ok A 192.168.1.4\n",
            {"ok.office.lan. 3600 A 192.168.1.4"},
            {"1: A not an address", "2: AAAA not an address", "3: a type not served: HINFO",
             "4: directive not read: $INCLUDE", "5: a class other than IN", "6: not a name: a..b",
             "7: MX not a preference and a name", "8: SRV not a priority, weight, port and target",
             "9: TXT a string longer than 255 bytes", "10: no type"}},
        // A record over several lines is named by its first.
        TZoneCase{"  A 10.9.9.9\n; a comment\n@ SOA ns hostmaster (\n 1\n 2\n x\n 4 5 )\n"
                  "  A 10.1.1.1\n",
                  {"office.lan. 3600 A 10.1.1.1"},
                  {"1: no owner name", "3: SOA not the SOA's two names and five numbers"}},
        // Parentheses and quotes left open or closed twice.
        TZoneCase{"a TXT \"one\" )\nb A 10.0.0.2\nc TXT \"open ( \n\n",
                  {"b.office.lan. 3600 A 10.0.0.2"},
                  {"1: \")\" without \"(\"", "3: a quoted string without its closing quote"}},
        TZoneCase{"b A 10.0.0.2\nc MX ( 10\nmail\n",
                  {"b.office.lan. 3600 A 10.0.0.2"},
                  {"2: \"(\" without its \")\""}}));

// Each expected line is the address and then its names, joined by single spaces.
struct THostsCase {
  std::string Text;
  std::vector<std::string> Lines;  // "address name name..."
  std::vector<std::string> Problems;
};

class HostsTextTest : public testing::TestWithParam<THostsCase> {};

TEST_P(HostsTextTest, ReadsAddressesAndNames) {
  std::vector<THostsLine> lines;
  std::vector<TConfProblem> problems;
  ParseHostsText(GetParam().Text, "hosts", lines, problems);
  std::vector<std::string> shown;
  for (const THostsLine& line : lines) {
    std::string text = line.Address.Text();
    for (const std::string& name : line.Names) text += " " + name;
    shown.push_back(text);
  }
  EXPECT_EQ(shown, GetParam().Lines);
  EXPECT_EQ(Said(problems, "hosts"), GetParam().Problems);
}

// Names come back absolute, with a final dot added where the text had none. A bad name costs only
// itself: "ok" survives beside "bad!name". The last line yields no entry, because its only name
// has a label of 64 characters and DNS allows 63.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostsTextTest,
    testing::Values(
        THostsCase{"# the office\n192.168.1.20\tprinter.office.lan printer  # by the door\n"
                   "\n fd00::20 nas.office.lan.\r\n",
                   {"192.168.1.20 printer.office.lan. printer.", "fd00::20 nas.office.lan."},
                   {}},
        THostsCase{"printer.office.lan 192.168.1.20\n192.168.1.21\n192.168.1.22 ok bad!name\n"
                   "192.168.1.23 " +
                       std::string(64, 'a') + ".lan\n",
                   {"192.168.1.22 ok."},
                   {"1: not an address and a name", "2: not an address and a name",
                    "3: not a host name: bad!name",
                    "4: not a host name: " + std::string(64, 'a') + ".lan"}}));

}  // namespace
}  // namespace pelmar
