// When a queued message is tried again and when it has waited too long.
// Times are seconds since 1970 taken from a `TQueueClock`, so that tests can set
// the hour instead of waiting for it.
//
//   IsDue(tryTime, now, queueAge, request): never tried, last tried more
//     than `queueAge` minutes ago, or a pass was asked for.
//   IsExpired(arriveTime, now, queueTimeout): queued for longer than
//     `queueTimeout` minutes.
#pragma once

#include <functional>

namespace pelmar {

using TQueueClock = std::function<double()>;

// The real clock: the current time in whole seconds since 1970.
double SystemClock();

bool IsDue(double tryTime, double now, int queueAgeMinutes, bool request);
bool IsExpired(double arriveTime, double now, int queueTimeoutMinutes);

}  // namespace pelmar
