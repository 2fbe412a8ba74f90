// When a queued message is tried again and when it has waited too long.
// Times are seconds since 1970 taken from a `TQueueClock`, so that tests can set
// the hour instead of waiting for it.
//
//   IsDue(tryTime, now, queueAge, request): never tried, last tried more
//     than `queueAge` minutes ago, or a pass was asked for.
//   IsExpired(arriveTime, now, queueTimeout): queued for longer than
//     `queueTimeout` minutes.
//   NextAttempt(tryTime, arriveTime, queueAge): when an entry became due:
//     its arrival when never tried, else `queueAge` minutes after its last
//     try. A pass takes due entries in this order, so every one gets its
//     turn however many are queued.
#pragma once

#include <functional>

namespace pelmar {

using TQueueClock = std::function<double()>;

// The real clock: the current time in whole seconds since 1970.
double SystemClock();

bool IsDue(double tryTime, double now, int queueAgeMinutes, bool request);
bool IsExpired(double arriveTime, double now, int queueTimeoutMinutes);
double NextAttempt(double tryTime, double arriveTime, int queueAgeMinutes);

}  // namespace pelmar
