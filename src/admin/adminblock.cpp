// The block verbs.
#include "admin/adminblock.h"

#include <cstdio>
#include <ctime>

#include "defence/loginguard.h"
#include "foundation/format.h"
#include "net/address.h"

namespace pelmar {
namespace {

// Shows and lifts the login blocks recorded in the data directory. BlockList gets them from
// TLoginGuard and prints a row for each, with LeftText shortening the remaining time; BlockRemove
// checks its operand and leaves the change to TLoginGuard.
std::string LeftText(long long seconds) {
  // Two units at most are shown and the rest is cut off: 3725 seconds give 1h2m.
  if (seconds >= 3600) return Format("%lldh%lldm", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return Format("%lldm%llds", seconds / 60, seconds % 60);
  return Format("%llds", seconds);
}

}  // namespace

int BlockList(const TAdminContext& context, const std::vector<std::string>&) {
  // The clock is read once, so the reading of the blocks and the LEFT column go by the same
  // moment.
  const std::time_t now = std::time(nullptr);
  std::printf("%-28s %-16s %9s %s\n", "SOURCE", "ACCOUNT", "LEFT", "BLOCKS");
  for (const TLoginBlock& block :
       TLoginGuard::ReadBlocks(context.DataDir + TLoginGuard::kFileName, now)) {
    std::printf("%-28s %-16s %9s %d\n", block.Source.c_str(),
                block.User.empty() ? "-" : TerminalText(block.User).c_str(),
                LeftText(static_cast<long long>(block.Until - now)).c_str(), block.Offences);
  }
  return 0;
}

int BlockRemove(const TAdminContext& context, const std::vector<std::string>& operands) {
  const std::string& address = operands[0];
  // Checked first, so that a mistyped address is not reported as one without a block.
  if (!TPrefix::Parse(address)) return Refuse("'" + address + "' is no address");
  if (!TLoginGuard::RemoveBlocks(context.DataDir + TLoginGuard::kFileName, address,
                                 std::time(nullptr)))
    return Refuse("no block of " + address);
  std::printf("lifted the blocks of %s\n", address.c_str());
  return 0;
}

}  // namespace pelmar
