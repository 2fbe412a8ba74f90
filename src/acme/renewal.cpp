// Renewal times and back-off.
#include "acme/renewal.h"

#include <algorithm>

namespace pelmar {

// Works out when to renew a certificate and how long to wait after failures, by plain arithmetic
// on the arguments: no clock is read and no state is kept.
time_t RenewalTime(const TCertificateInfo& info, const std::optional<TRenewalWindow>& window,
                   double random) {
  if (window) {
    const double span = static_cast<double>(window->End - window->Start);
    return window->Start + static_cast<time_t>(span * std::clamp(random, 0.0, 1.0));
  }
  const time_t lifetime = std::max<time_t>(0, info.NotAfter - info.NotBefore);
  return info.NotAfter - lifetime / 3;
}

long RetryDelay(int failures, long first) {
  long delay = std::max(1L, first);
  // Stopping once a day is reached keeps a large failure count from overflowing. With first 60,
  // three failures give 240.
  for (int i = 1; i < failures && delay < kDay; ++i) delay *= 2;
  return std::min(delay, kDay);
}

}  // namespace pelmar
