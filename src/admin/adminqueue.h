// `pelmar queue ...`: the messages waiting in the queue directory.
//
//   list: one line per entry: id, age, tries, state, sender, recipient and
//     the reason its last delivery attempt failed ("-" when none).
//   flush: asks the server running on the data directory for a queue pass
//     (SIGUSR1 to the process holding its "pelmar.lock"); refused when none
//     runs, or when it is a desktop window (whose queue command is a menu).
//   remove ID: deletes an entry that is not being delivered right now, or a
//     message held in quarantine.
//   release ID: a message held in quarantine is delivered at the server's
//     next queue pass (asked for at once when a service runs; otherwise at
//     its next start).
// Held messages are listed with the state "held" and the filter's reason.
#pragma once

#include <string>
#include <vector>

#include "admin/admin.h"

namespace pelmar {

int QueueList(const TAdminContext& context, const std::vector<std::string>& operands);
int QueueFlush(const TAdminContext& context, const std::vector<std::string>& operands);
int QueueRemove(const TAdminContext& context, const std::vector<std::string>& operands);
int QueueRelease(const TAdminContext& context, const std::vector<std::string>& operands);

// Whether the process serves SIGUSR1 as a control (its threads block it and
// one waits for it) instead of dying of it.
bool ServesControlSignals(int pid);

}  // namespace pelmar
