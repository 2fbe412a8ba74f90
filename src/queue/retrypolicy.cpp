// Retry and expiry decisions: see retrypolicy.h.
#include "queue/retrypolicy.h"

#include <ctime>

namespace pelmar {

// Works on plain numbers and keeps no state: times are in seconds, limits in minutes, and a try
// time of 0 marks an entry not yet tried.
double SystemClock() { return static_cast<double>(std::time(nullptr)); }

bool IsDue(double tryTime, double now, int queueAgeMinutes, bool request) {
  // Strictly less: tried at 1000 with an age of 30 minutes, an entry is not due at 2800 but is at
  // 2801.
  return request || tryTime == 0 || tryTime < now - queueAgeMinutes * 60.0;
}

bool IsExpired(double arriveTime, double now, int queueTimeoutMinutes) {
  return now > arriveTime + queueTimeoutMinutes * 60.0;
}

double NextAttempt(double tryTime, double arriveTime, int queueAgeMinutes) {
  return tryTime == 0 ? arriveTime : tryTime + queueAgeMinutes * 60.0;
}

}  // namespace pelmar
