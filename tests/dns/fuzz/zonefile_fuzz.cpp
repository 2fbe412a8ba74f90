// libFuzzer target for the readers of zone files and hosts files: the first
// byte chooses the reader ('h' hosts, anything else a zone file). Every
// record read must have data its type can hold and a name that encodes.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "dns/dnspacket.h"
#include "dns/zonefile.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<pelmar::TConfProblem> problems;
  std::vector<uint8_t> labels;
  if (data[0] == 'h') {
    std::vector<pelmar::THostsLine> lines;
    pelmar::ParseHostsText(text, "hosts", lines, problems);
    for (const pelmar::THostsLine& line : lines) {
      Check(!line.Names.empty());
      for (const std::string& name : line.Names) Check(pelmar::EncodeName(name, ".", labels));
    }
    return 0;
  }
  std::vector<pelmar::TZoneRecord> records;
  pelmar::ParseZoneText(text, "office.lan.", "zone", records, problems);
  for (const pelmar::TZoneRecord& record : records) {
    Check(pelmar::EncodeName(record.Name, ".", labels));
    Check(record.Data.size() < 65536);
    if (record.Type == pelmar::kTypeA) Check(record.Data.size() == 4);
    if (record.Type == pelmar::kTypeAaaa) Check(record.Data.size() == 16);
  }
  for (const pelmar::TConfProblem& problem : problems) Check(problem.Line >= 1);
  return 0;
}
