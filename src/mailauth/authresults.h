// Authentication-Results header fields: the one this server adds to a
// received message, and the recognition of earlier ones that claim to come
// from it (which a sender could forge to look checked).
//
//   AuthResultsField(servId, results): "Authentication-Results: <servId>;"
//     and one folded line per result ("spf=pass smtp.mailfrom=a@b"), or
//     "; none" without results; ended by CR LF. ARC's own form takes the
//     instance first (ArcAuthResultsField).
//   ResultEntry(method, result, reason, properties): one result with its
//     reason quoted when there is one ("dkim=fail reason=\"...\"
//     header.d=example.com").
//   ServIdOf(field): the authserv-id an Authentication-Results field names
//     (comments skipped), empty when it names none.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mailauth/headerfields.h"

namespace pelmar {

std::string AuthResultsField(std::string_view servId, const std::vector<std::string>& results);
std::string ArcAuthResultsField(int instance, std::string_view servId,
                                const std::vector<std::string>& results);
std::string ResultEntry(std::string_view method, std::string_view result, std::string_view reason,
                        const std::vector<std::pair<std::string, std::string>>& properties);
std::string ServIdOf(const TRawField& field);

}  // namespace pelmar
