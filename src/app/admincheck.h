// `pelmar check`: reads every settings file of the data directory with the
// engine's own readers (the engine and the DNS service built in their
// stopped form, which start nothing, and the auto-receive accounts' reader)
// and prints each problem they log (their "ERROR" and "Syntax Error" lines,
// the rejected account files), without writing a log file.
// Exit status 1 when there was any. Safe while the service runs.
#pragma once

#include <string>
#include <vector>

#include "app/admin.h"

namespace pelmar {

int CheckSettings(const TAdminContext& context, const std::vector<std::string>& operands);

// Whether a log text (without its time and thread stamp) reports a problem.
bool IsProblemText(const std::string& text);

}  // namespace pelmar
