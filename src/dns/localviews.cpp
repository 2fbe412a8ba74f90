// The views of the local names; see localviews.h.
#include "dns/localviews.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "dns/dnspacket.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Used for the address records of the hosts file and for every reverse name, also one taken from a
// zone file's record, whatever TTL that record has.
constexpr int32_t kHostsTtl = 300;

using TFilePtr = std::shared_ptr<const TLocalFile>;
using TReader = TFilePtr (*)(const std::string& path, std::vector<TConfProblem>& problems);

bool Within(const std::string& lowered, const std::string& apex) {
  return apex == "." || lowered == apex || lowered.ends_with("." + apex);
}

// The zone files of a folder in name order; hidden files and editor
// backups are not zones.
std::vector<std::string> ZoneFiles(const std::string& folder) {
  // A folder that is missing or can't be opened gives an empty list and no problem, so a view
  // without zones is nothing unusual.
  std::vector<std::string> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || name.back() == '~' || !it->is_regular_file(ec)) continue;
    files.push_back(it->path().string());
  }
  // The order has consequences: it decides which files fall beyond kMaxLocalZoneFiles, and which
  // of two files for the same zone is served.
  std::sort(files.begin(), files.end());
  return files;
}

bool ReadBounded(const std::string& path, std::string& text, std::vector<TConfProblem>& problems) {
  if (ReadTextFile(path, text)) return true;
  problems.push_back(
      {path, 0, Format("can't be read as a file of at most %zu bytes", kMaxZoneFileBytes)});
  return false;
}

// All or nothing: a single problem, from the parser or from the checks here, refuses the whole
// file. The checks go on after the first problem, so that one reading reports as many as it can.
TFilePtr ReadZoneFile(const std::string& path, std::vector<TConfProblem>& problems) {
  const size_t before = problems.size();
  std::string text;
  if (!ReadBounded(path, text, problems)) return nullptr;
  // The file's name gives the origin for the parser: "example.org.zone" loses its five last
  // characters and is read with the origin example.org.
  std::string origin = std::filesystem::path(path).filename().string();
  if (origin.ends_with(".zone")) origin.resize(origin.size() - 5);
  origin = AbsoluteName(origin, ".");
  auto file = std::make_shared<TLocalFile>();
  ParseZoneText(text, origin, path, file->Records, problems);
  const TZoneRecord* soa = nullptr;
  for (const TZoneRecord& record : file->Records) {
    if (record.Type != kTypeSoa) continue;
    if (soa != nullptr) problems.push_back({path, record.Line, "a second SOA"});
    // The first SOA stays the one that counts. The pointer into Records remains valid because
    // nothing is added to them after parsing.
    soa = soa != nullptr ? soa : &record;
  }
  // The name of the SOA goes before the name of the file, so a file of any name can hold a zone if
  // it has an SOA.
  file->Apex = LoweredName(soa != nullptr ? soa->Name : origin);
  std::vector<uint8_t> labels;
  // Only the result matters here; the encoded labels are not used. Without a usable apex the
  // checks below would have nothing to compare with, hence the early return.
  if (!EncodeName(file->Apex, ".", labels)) {
    problems.push_back({path, 0, "the file's name is no zone name, and it has no SOA"});
    return nullptr;
  }
  // Per name: whether it has a CNAME, and whether other records.
  std::map<std::string, std::pair<bool, bool>> kinds;
  for (const TZoneRecord& record : file->Records) {
    const std::string lowered = LoweredName(record.Name);
    if (!Within(lowered, file->Apex))
      problems.push_back({path, record.Line, record.Name + " lies outside the zone " + file->Apex});
    // Names below a delegation would be answered here as if they had none.
    if (record.Type == kTypeNs && lowered != file->Apex)
      problems.push_back({path, record.Line,
                          "NS of " + record.Name + ": a zone delegated from here is not served"});
    // References into the map, so the flags last from record to record and the clash is found in
    // either order: a CNAME for www and later an A for www, or the reverse, is reported at the
    // later line.
    auto& [alias, other] = kinds[lowered];
    (record.Type == kTypeCname ? alias : other) = true;
    if (alias && other)
      problems.push_back({path, record.Line, record.Name + " has a CNAME beside other records"});
  }
  // Compared with the count at the start, since the list already holds the problems of other
  // files.
  if (problems.size() > before) return nullptr;
  return file;
}

// As with a zone file, one bad line refuses the whole file, and Served then falls back on the
// former reading.
TFilePtr ReadHostsFile(const std::string& path, std::vector<TConfProblem>& problems) {
  const size_t before = problems.size();
  std::string text;
  if (!ReadBounded(path, text, problems)) return nullptr;
  auto file = std::make_shared<TLocalFile>();
  ParseHostsText(text, path, file->Hosts, problems);
  if (problems.size() > before) return nullptr;
  return file;
}

// A hosts line counts one record per name and one for its reverse name: an address with two names
// counts 3.
size_t RecordsOf(const TLocalFile& file) {
  size_t count = file.Records.size();
  for (const THostsLine& line : file.Hosts) count += line.Names.size() + 1;
  return count;
}

// One view as it is read: what it holds so far and its bounds.
class TViewReader {
 public:
  // One reader builds one view. `now` is filled by the readers of both views, while `former` is
  // only read and may be null.
  TViewReader(const TLocalFiles* former, TLocalFiles& now, std::vector<TConfProblem>& problems)
      : former_(former), now_(now), problems_(problems), view_(std::make_unique<TLocalZones>()) {}

  // The folder must end in a slash, as the names are simply appended. Only files present now are
  // read: one that was deleted takes its names with it, unlike one that is refused. A missing
  // hosts file is no problem.
  void ReadFolder(const std::string& folder) {
    std::vector<std::string> zones = ZoneFiles(folder + "zones");
    if (zones.size() > kMaxLocalZoneFiles) {
      problems_.push_back({folder + "zones", 0,
                           Format("more than %zu zone files: those after %s are not read",
                                  kMaxLocalZoneFiles, zones[kMaxLocalZoneFiles - 1].c_str())});
      zones.resize(kMaxLocalZoneFiles);
    }
    for (const std::string& path : zones)
      if (TFilePtr file = Served(path, ReadZoneFile)) AddZoneFile(path, *file);
    std::error_code ec;
    const std::string hosts = folder + "hosts";
    if (std::filesystem::exists(hosts, ec))
      if (TFilePtr file = Served(hosts, ReadHostsFile)) AddHostsFile(*file);
  }

  // The mail server's records (see TLocalZones::Add for `whole`).
  void AddMail(const std::vector<TZoneRecord>& whole, const std::vector<TZoneRecord>& typed) {
    // Only the whole records give reverse names; the typed ones are added for their own type
    // alone.
    for (const TZoneRecord& record : whole) {
      view_->Add(record, true);
      if (record.Type == kTypeA || record.Type == kTypeAaaa)
        later_.emplace_back(AddressOf(record), record.Name);
    }
    for (const TZoneRecord& record : typed) view_->Add(record, false);
  }

  // The reverse names, the hosts file's canonical names before the others.
  std::unique_ptr<TLocalZones> Finish() {
    // Reverse names are held back until now because the hosts file is read after the zone files,
    // yet its names must be added first. After them come those of the zone files, then the mail
    // server's.
    for (const auto& [address, name] : first_) view_->AddReverse(address, name, kHostsTtl);
    for (const auto& [address, name] : later_) view_->AddReverse(address, name, kHostsTtl);
    view_->Finish();
    // An empty view becomes null, which ViewOf and Summary pass on or skip. The view is moved out,
    // so Finish can be called only once.
    if (view_->Empty()) return nullptr;
    return std::move(view_);
  }

 private:
  // The file as read now, or as last served when it is refused; counted
  // against the bounds and remembered as served.
  TFilePtr Served(const std::string& path, TReader reader) {
    TFilePtr file = reader(path, problems_);
    if (!file) {
      // Without a former reading the iterator is a mere placeholder; `kept` tests former_ first,
      // so it is never compared.
      const auto known = former_ != nullptr ? former_->find(path) : TLocalFiles::const_iterator();
      const bool kept = former_ != nullptr && known != former_->end();
      problems_.push_back({path, 0,
                           kept ? "refused: the names it held when last read are still served"
                                : "refused: none of its names are served"});
      if (!kept) return nullptr;
      file = known->second;
    }
    const size_t count = RecordsOf(*file);
    // Applies to a file kept from before as well. A file refused here is not entered in now_, so
    // the next reading has no former version of it to fall back on.
    if (records_ + count > kMaxLocalRecords) {
      problems_.push_back(
          {path, 0,
           Format("refused: the local names would hold more than %zu records", kMaxLocalRecords)});
      return nullptr;
    }
    records_ += count;
    // A kept file is entered again, so its last good version survives any number of failed
    // readings in a row.
    now_[path] = file;
    return file;
  }

  void AddZoneFile(const std::string& path, const TLocalFile& file) {
    // Apexes are lowered, so files that spell one zone in different case still clash. The first in
    // name order wins.
    const auto [other, added] = apexes_.emplace(file.Apex, path);
    if (!added) {
      problems_.push_back(
          {path, 0, "refused: the zone " + file.Apex + " is read from " + other->second});
      // Takes back what Served did, so that the refused file neither uses up the bound nor counts
      // as served next time.
      now_.erase(path);
      records_ -= RecordsOf(file);
      return;
    }
    const auto soa = std::find_if(file.Records.begin(), file.Records.end(),
                                  [](const TZoneRecord& r) { return r.Type == kTypeSoa; });
    view_->AddZone(file.Apex, soa != file.Records.end() ? &*soa : nullptr);
    for (const TZoneRecord& record : file.Records) {
      if (record.Type == kTypeA || record.Type == kTypeAaaa)
        later_.emplace_back(AddressOf(record), record.Name);
      view_->Add(record, false);
    }
  }

  void AddHostsFile(const TLocalFile& file) {
    for (const THostsLine& line : file.Hosts) {
      for (const std::string& name : line.Names)
        view_->Add(AddressRecord(name, line.Address, kHostsTtl), true);
      // Relies on each line having at least one name. Every name leads to the address, but the
      // address leads back only to the first.
      first_.emplace_back(line.Address, line.Names[0]);
    }
  }

  const TLocalFiles* former_;
  TLocalFiles& now_;
  std::vector<TConfProblem>& problems_;
  std::unique_ptr<TLocalZones> view_;
  size_t records_ = 0;
  std::map<std::string, std::string> apexes_;  // zone: the file it was read from
  std::vector<std::pair<TAddress, std::string>> first_;
  std::vector<std::pair<TAddress, std::string>> later_;
};

}  // namespace

// dnsDir must end in a slash. The office view is read from it and the outside view from its folder
// "outside/"; the mail server's records go into the office view only.
TLocalViews::TLocalViews(const std::string& dnsDir, const std::vector<std::string>& officeHosts,
                         TTrust officeDefault, const TMailNames* mail,
                         const std::vector<TAddress>& addresses, TLocalFiles* files,
                         std::vector<TConfProblem>& problems)
    : ownHosts_(!officeHosts.empty()), officeDefault_(std::move(officeDefault)) {
  officeHosts_.SetTokens(officeHosts);
  // Collected apart from `files`, because both readers still look up former versions there.
  // Replacing it at the end also drops files that are no longer served.
  TLocalFiles now;
  TViewReader office(files, now, problems);
  office.ReadFolder(dnsDir);
  if (mail != nullptr) {
    std::vector<TZoneRecord> whole;
    std::vector<TZoneRecord> typed;
    MailRecords(*mail, addresses, whole, typed);
    office.AddMail(whole, typed);
  }
  office_ = office.Finish();
  TViewReader outside(files, now, problems);
  outside.ReadFolder(dnsDir + "outside/");
  outside_ = outside.Finish();
  if (files != nullptr) *files = std::move(now);
}

// A list of office hosts replaces the default test entirely; with neither, every source is
// outside. The result is null when the view has no names, and it belongs to this object.
const TLocalZones* TLocalViews::ViewOf(const TAddress& address) const {
  const bool office =
      ownHosts_ ? officeHosts_.AclMatch(address) : officeDefault_ && officeDefault_(address);
  return office ? office_.get() : outside_.get();
}

// Gives, for example, "office: 12 names in 2 zones, outside: 3 names in 1 zones", and an empty
// string when neither view has names.
std::string TLocalViews::Summary() const {
  std::string out;
  for (const auto& [label, view] :
       {std::pair{"office", office_.get()}, {"outside", outside_.get()}})
    if (view != nullptr)
      out += Format("%s%s: %zu names in %zu zones", out.empty() ? "" : ", ", label, view->Names(),
                    view->Zones());
  return out;
}

}  // namespace pelmar
