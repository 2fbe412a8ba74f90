// The office's local names as the DNS server finds them: answers, aliases,
// reverse names, negative answers with their SOA, the mail server's
// records, the view of each source, and files refused without changing
// what is served.
#include "dns/localviews.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dns/dnspacket.h"

namespace pelmar {
namespace {

namespace fs = std::filesystem;

using TOutcome = TLocalZones::TOutcome;

const char kOfficeZone[] =
    "$TTL 600\n"
    "@ SOA ns hostmaster 7 3600 900 86400 120\n"
    "www A 192.168.1.10\n"
    "www AAAA fd00::10\n"
    "alias CNAME www\n"
    "away CNAME www.example.com.\n"
    "loop1 CNAME loop2\n"
    "loop2 CNAME loop1\n"
    "a.deep.down A 192.168.1.11\n"
    "*.dev A 192.168.1.50\n";

// The first line gives one address a full and a bare name. The bare one is served as "printer.",
// not completed with the office zone.
const char kHosts[] =
    "192.168.1.20 printer.office.lan printer\n"
    "10.9.0.5 files.corp\n";

// Every test starts with the same zone and hosts file and a fresh `files_`, so nothing remembered
// from one test reaches another.
class LocalViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("pelmar-localviews-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "zones");
    Write("zones/office.lan.zone", kOfficeZone);
    Write("hosts", kHosts);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of that name. The stream is a temporary, closed at the end of its statement,
  // so the text is on disk before a Read follows.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  std::unique_ptr<TLocalViews> Read(const TMailNames* mail = nullptr,
                                    std::vector<std::string> office = {"127.0.0.1"}) {
    problems_.clear();
    return std::make_unique<TLocalViews>(dir_.string() + "/", office, nullptr, mail,
                                         std::vector<TAddress>{*TAddress::Parse("192.168.1.2")},
                                         &files_, problems_);
  }

  // "outcome: record, record" as the source would be told.
  static std::string Asked(const TLocalZones* view, const std::string& name, uint16_t type) {
    // ViewOf gives null for a source without a view, and this turns that into text a comparison
    // can show.
    if (view == nullptr) return "no view";
    const TLocalZones::TResult found = view->Find(name, type);
    // Indexed by the numeric value of the outcome, so the order must stay that of TOutcome's
    // enumerators.
    static const char* const kOutcomes[] = {"not local", "answer", "no data", "no name"};
    std::string text = kOutcomes[int(found.Outcome)];
    for (const TZoneRecord* r : found.Records) {
      std::string data;
      // MX data opens with a two-byte preference, skipped here. SRV data opens with priority,
      // weight and port, two bytes each, so the port sits at bytes 4 and 5 and the target starts
      // at 6: bytes 2 and 75 give 2 * 256 + 75 = 587.
      if (r->Type == kTypeA || r->Type == kTypeAaaa) data = AddressOf(*r).Text();
      else if (r->Type == kTypeMx) data = LabelsToName(r->Data.data() + 2, int(r->Data.size()) - 2);
      else if (r->Type == kTypeSrv)
        data = std::to_string(r->Data[4] << 8 | r->Data[5]) + " " +
               LabelsToName(r->Data.data() + 6, int(r->Data.size()) - 6);
      else data = LabelsToName(r->Data.data(), int(r->Data.size()));
      // None of the outcome words holds a colon, so the first record is set off by ": " and the
      // later ones by ", ".
      text += (text.find(':') == std::string::npos ? ": " : ", ") + TypeName(r->Type) + " " + data;
    }
    if (found.Soa != nullptr) text += " (SOA " + found.Soa->Name + ")";
    if (!found.Chase.empty()) text += " then " + found.Chase;
    return text;
  }

  std::vector<std::string> Problems() const {
    std::vector<std::string> said;
    for (const TConfProblem& p : problems_)
      said.push_back(fs::path(p.Path).filename().string() + ":" + std::to_string(p.Line) + ": " +
                     p.Text);
    return said;
  }

  fs::path dir_;
  TLocalFiles files_;
  std::vector<TConfProblem> problems_;
};

TEST_F(LocalViewsTest, AnswersTheOfficeFromItsZonesAndHosts) {
  const std::unique_ptr<TLocalViews> views = Read();
  EXPECT_EQ(Problems(), std::vector<std::string>{});
  const TLocalZones* office = views->Office();
  struct TCase {
    const char* Name;
    uint16_t Type;
    const char* Told;
  };
  // The loop row fixes where a circular alias ends: nine CNAME records, alternating loop2 and
  // loop1, with no error and nothing left to chase. "down" has no record of its own and exists
  // only through a.deep.down, hence "no data" rather than "no name". The reverse rows have no
  // source line in the files: they are derived from the A and AAAA records and the hosts lines.
  const TCase cases[] = {
      {"www.office.lan.", kTypeA, "answer: A 192.168.1.10"},
      {"WWW.Office.LAN", kTypeAaaa, "answer: AAAA fd00::10"},
      {"www.office.lan.", kTypeMx, "no data (SOA office.lan.)"},
      {"nothere.office.lan.", kTypeA, "no name (SOA office.lan.)"},
      {"down.office.lan.", kTypeA, "no data (SOA office.lan.)"},  // a name with names below
      {"alias.office.lan.", kTypeA, "answer: CNAME www.office.lan., A 192.168.1.10"},
      {"away.office.lan.", kTypeA, "answer: CNAME www.example.com. then www.example.com."},
      {"loop1.office.lan.", kTypeA,
       "answer: CNAME loop2.office.lan., CNAME loop1.office.lan., CNAME loop2.office.lan., CNAME "
       "loop1.office.lan., CNAME loop2.office.lan., CNAME loop1.office.lan., CNAME "
       "loop2.office.lan., CNAME loop1.office.lan., CNAME loop2.office.lan."},
      {"printer.office.lan.", kTypeA, "answer: A 192.168.1.20"},
      {"printer.", kTypeA, "answer: A 192.168.1.20"},
      // A hosts name outside every zone is a zone of its own.
      {"files.corp.", kTypeA, "answer: A 10.9.0.5"},
      {"other.corp.", kTypeA, "not local"},
      {"10.1.168.192.in-addr.arpa.", kTypePtr, "answer: PTR www.office.lan."},
      // The hosts file names an address before the zones do.
      {"20.1.168.192.in-addr.arpa.", kTypePtr, "answer: PTR printer.office.lan."},
      {"99.1.168.192.in-addr.arpa.", kTypePtr, "no name (SOA 1.168.192.in-addr.arpa.)"},
      {"0.1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.d.f.ip6.arpa.", kTypePtr,
       "answer: PTR www.office.lan."},
      {"example.com.", kTypeA, "not local"},
      // A wildcard stands for the names its zone lacks below its parent.
      {"a.b.dev.office.lan.", kTypeA, "answer: A 192.168.1.50"},
      {"dev.office.lan.", kTypeA, "no data (SOA office.lan.)"},
      {"x.dev.office.lan.", kTypeMx, "no data (SOA office.lan.)"},
      {"y.www.office.lan.", kTypeA, "no name (SOA office.lan.)"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Asked(office, c.Name, c.Type), c.Told) << c.Name;
  // Each record is told as the name it answers for.
  EXPECT_EQ(office->Find("X.dev.office.lan.", kTypeA).Owners,
            std::vector<std::string>{"X.dev.office.lan."});
  // Owners runs parallel to Records: the CNAME belongs to the name asked, the A record to the
  // alias's target. For the wildcard above, the owner is the name as asked, capital X included,
  // not "*.dev".
  EXPECT_EQ(office->Find("alias.office.lan.", kTypeA).Owners,
            (std::vector<std::string>{"alias.office.lan.", "www.office.lan."}));
}

TEST_F(LocalViewsTest, MailRecordsNameTheServerAndItsServices) {
  // The POP3 port is not set here, which is what the SRV answer with port 0 and target "." further
  // down rests on.
  const TMailNames mail{.Host = "mail.example.com",
                        .Domains = {"example.com"},
                        .SubmissionPort = 587,
                        .ImapsPort = 993};
  const std::unique_ptr<TLocalViews> views = Read(&mail);
  const TLocalZones* office = views->Office();
  EXPECT_EQ(Asked(office, "mail.example.com.", kTypeA), "answer: A 192.168.1.2");
  EXPECT_EQ(Asked(office, "example.com.", kTypeMx), "answer: MX mail.example.com.");
  // The domain's other names and types stay the world's.
  EXPECT_EQ(Asked(office, "example.com.", kTypeA), "not local");
  EXPECT_EQ(Asked(office, "www.example.com.", kTypeA), "not local");
  EXPECT_EQ(Asked(office, "_submission._tcp.example.com.", kTypeSrv),
            "answer: SRV 587 mail.example.com.");
  EXPECT_EQ(Asked(office, "_imaps._tcp.example.com.", kTypeSrv),
            "answer: SRV 993 mail.example.com.");
  // A service not offered says so with the target ".".
  EXPECT_EQ(Asked(office, "_pop3._tcp.example.com.", kTypeSrv), "answer: SRV 0 .");
  EXPECT_EQ(Asked(office, "2.1.168.192.in-addr.arpa.", kTypePtr), "answer: PTR mail.example.com.");
}

TEST_F(LocalViewsTest, EachSourceSeesItsOwnView) {
  Write("outside/hosts", "203.0.113.25 www.office.lan\n");
  const std::unique_ptr<TLocalViews> views = Read();
  const TAddress office = *TAddress::Parse("127.0.0.1");
  const TAddress other = *TAddress::Parse("127.0.0.2");
  EXPECT_EQ(Asked(views->ViewOf(office), "www.office.lan.", kTypeA), "answer: A 192.168.1.10");
  EXPECT_EQ(Asked(views->ViewOf(other), "www.office.lan.", kTypeA), "answer: A 203.0.113.25");
  EXPECT_EQ(Asked(views->ViewOf(other), "printer.office.lan.", kTypeA), "not local");
  fs::remove_all(dir_ / "outside");
  // Without the outside directory, a source not on the office list has no view at all.
  EXPECT_EQ(Read()->ViewOf(other), nullptr);
}

TEST_F(LocalViewsTest, ARefusedFileKeepsTheNamesLastServed) {
  // Needed although its result is dropped: it fills `files_` with the good zone. Without it the
  // faulty file below would have nothing to fall back on and would end like new.lan.
  Read();
  Write("zones/office.lan.zone", std::string(kOfficeZone) + "bad A 192.168.1.999\n");
  // This file is valid, so it replaces the old hosts names even though the zone beside it is
  // refused.
  Write("hosts", "192.168.1.21 scanner.office.lan\n");
  Write("zones/new.lan", "www A 10.0.0.1\nwww MX mail\n");
  const std::unique_ptr<TLocalViews> views = Read();
  EXPECT_EQ(Problems(),
            (std::vector<std::string>{
                "new.lan:2: MX not a preference and a name",
                "new.lan:0: refused: none of its names are served",
                "office.lan.zone:11: A not an address",
                "office.lan.zone:0: refused: the names it held when last read are still served"}));
  const TLocalZones* office = views->Office();
  EXPECT_EQ(Asked(office, "www.office.lan.", kTypeA), "answer: A 192.168.1.10");
  EXPECT_EQ(Asked(office, "bad.office.lan.", kTypeA), "no name (SOA office.lan.)");
  EXPECT_EQ(Asked(office, "www.new.lan.", kTypeA), "not local");
  EXPECT_EQ(Asked(office, "scanner.office.lan.", kTypeA), "answer: A 192.168.1.21");
  EXPECT_EQ(Asked(office, "printer.office.lan.", kTypeA), "no name (SOA office.lan.)");
}

TEST_F(LocalViewsTest, ZoneFilesAreBoundAndKeptInsideTheirZone) {
  Write("zones/b.lan", "$ORIGIN other.lan.\nwww A 10.0.0.1\n");
  Write("zones/c.lan",
        "@ SOA ns hostmaster 1 2 3 4 5\n@ SOA ns hostmaster 1 2 3 4 5\n"
        "x A 10.0.0.3\nx CNAME www\n@ NS ns\nsub NS ns\n");
  // A second file for the same zone as office.lan.zone. It sorts first, so it wins.
  Write("zones/office.lan", "www A 10.0.0.2\n");
  // One byte over the limit and nothing but comment characters, so only the size can be the reason
  // for refusal.
  std::ofstream(dir_ / "zones/huge.lan") << std::string(kMaxZoneFileBytes + 1, ';');
  // A pipe would hold the reader as long as its writer likes.
  fs::remove(dir_ / "hosts");
  // SetUp's regular file had to go first, as mkfifo fails on a path that exists. Nothing ever
  // writes to the pipe, so a reader that opened it in blocking mode would hang the test.
  ASSERT_EQ(mkfifo((dir_ / "hosts").c_str(), 0600), 0);
  const std::unique_ptr<TLocalViews> views = Read();
  EXPECT_EQ(Problems(),
            (std::vector<std::string>{
                "b.lan:2: www.other.lan. lies outside the zone b.lan.",
                "b.lan:0: refused: none of its names are served", "c.lan:2: a second SOA",
                "c.lan:4: x.c.lan. has a CNAME beside other records",
                "c.lan:6: NS of sub.c.lan.: a zone delegated from here is not served",
                "c.lan:0: refused: none of its names are served",
                "huge.lan:0: can't be read as a file of at most 16777216 bytes",
                "huge.lan:0: refused: none of its names are served",
                "office.lan.zone:0: refused: the zone office.lan. is read from " +
                    (dir_ / "zones/office.lan").string(),
                "hosts:0: can't be read as a file of at most 16777216 bytes",
                "hosts:0: refused: none of its names are served"}));
  // Files are read in name order: the first of a zone is the one served.
  EXPECT_EQ(Asked(views->Office(), "www.office.lan.", kTypeA), "answer: A 10.0.0.2");
}

}  // namespace
}  // namespace pelmar
