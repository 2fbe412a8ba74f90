// TDownDestinations: the destinations a delivery found down, so that a queue
// pass knocks on a closed door once instead of once per queued message.
// A destination is down when none of its addresses took a connection (each
// refused, unreachable or timed out); it stays down for the rest of the pass
// that found it, and outside it for kHoldSeconds after the failure. Its
// messages meanwhile are counted as tried without a connection, and wait for
// their next retry.
//
//   MarkDown(name, reason, now, pass): remembers `name` as down since `now`,
//     found by `pass` (0: outside any pass) for `reason`; true when it was
//     not known down yet (the caller logs it once).
//   Down(name, now, pass): the reason when `name` counts as down for `pass`
//     at `now`, else none.
//   Up(name): a connection to `name` was had; forgotten.
//   Clear(): forgets every destination (a pass asked for by hand tries
//     them all again).
//   Size(): how many are kept.
//
// At most kMaxEntries destinations are kept; when full, those whose hold
// has ended go first, then all. Safe to use from several threads.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pelmar {

class TDownDestinations {
 public:
  static constexpr double kHoldSeconds = 60;
  static constexpr size_t kMaxEntries = 1000;

  bool MarkDown(const std::string& name, const std::string& reason, double now, unsigned pass);
  std::optional<std::string> Down(const std::string& name, double now, unsigned pass);
  void Up(const std::string& name);
  void Clear();
  size_t Size();

 private:
  struct TDown {
    std::string Reason;
    double Since = 0;
    unsigned Pass = 0;
  };
  static bool Holds(const TDown& down, double now, unsigned pass);
  void MakeRoomLocked(double now);

  std::mutex lock_;
  std::map<std::string, TDown> down_;
};

}  // namespace pelmar
