// When the ACME client acts.
//
//   RenewalTime(info, window, random): when to renew a certificate: at a
//     point of the CA's suggested window (RFC 9773) chosen by `random` in
//     [0, 1), or without one when a third of its lifetime is left.
//   RetryDelay(failures, first): the wait after the n-th failure in a row:
//     `first` seconds, doubled after each further failure, at most a day.
#pragma once

#include <ctime>
#include <optional>

#include "acme/acmeclient.h"
#include "net/certinfo.h"

namespace pelmar {

constexpr long kDay = 24 * 3600;

time_t RenewalTime(const TCertificateInfo& info, const std::optional<TRenewalWindow>& window,
                   double random);
long RetryDelay(int failures, long first);

}  // namespace pelmar
