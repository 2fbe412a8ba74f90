// `TMilterLink`: the byte stream to one mail filter, kept apart from the
// conversation so that a test can play a filter's part from a transcript.
//
//   Send(bytes, deadline): all bytes sent before the deadline; false on a
//     connection error, the deadline or the alive flag dropping.
//   Receive(packet, deadline): the next whole packet; false as Send, and
//     for a stream that breaks the framing.
//   Error(): what the last failure met, in words.
//
// `OpenMilterSocket(endpoint, deadline, alive, error)` connects to the filter's
// inet or unix socket; none, with the reason, when it can't within the
// deadline. Its waits are poll()s of at most 100 ms, so a dropped alive
// flag is seen within that.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/lifetime.h"
#include "milter/milterprotocol.h"
#include "milter/milteraddress.h"

namespace pelmar {

class TMilterLink {
 public:
  using TDeadline = std::chrono::steady_clock::time_point;
  virtual ~TMilterLink() = default;
  virtual bool Send(std::string_view bytes, TDeadline deadline) = 0;
  virtual bool Receive(milter::TPacket& packet, TDeadline deadline) = 0;
  virtual std::string Error() const = 0;
};

std::unique_ptr<TMilterLink> OpenMilterSocket(const TMilterAddress& endpoint,
                                              TMilterLink::TDeadline deadline, TLifetime* alive,
                                              std::string& error);

}  // namespace pelmar
