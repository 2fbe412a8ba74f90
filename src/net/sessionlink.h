// TSessionLink: what a server dialogue reads from and writes to, kept apart
// from the socket so that a whole session can be driven by a transcript.
//
//   RecvRawLine(line[, mask]): one line with its line end as received (CR LF,
//     a bare LF, or none for a partial line at the close); false on a
//     receive failure, which the link has logged ("<prefix> ERROR LineRecv
//     ..."). The trace shows mask(line) when a mask is given.
//   RecvBytes(bytes, length): exactly `length` bytes (counted data such as a
//     literal); false as RecvRawLine.
//   RecvFailure(): what the last failed receive met, in words.
//   SendLine(text[, shown]) / SendLines(lines): as TSessionLine sends them.
//   SendBlock(bytes): bytes made of whole lines already, in one send and
//     not traced (the caller traces line by line when the trace is on).
//   SendFinalLine(text): the answer that tells a peer its data was taken; a
//     stop does not swallow it.
//   StartTls(context, timeout, error): the server handshake, bound by
//     `timeout` seconds; TlsText() then names protocol and cipher ("" in
//     clear).
//   RateFloor(graceSeconds, bytesPerSecond): from now on the bytes
//     received must keep that rate once the grace has passed, or the
//     receive times out (TSocket::SetRateFloor); a rate of 0 ends it.
//   Pending(): whether received bytes wait to be read (or the peer closed),
//     so that a read would not wait.
//   Park(wake): the session gives its thread up once the current step
//     returns, until `wake` says it may go on: a time has come, the peer has
//     sent something (or closed), or the session is to end. The next step
//     then runs as if the session had never left.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/address.h"

namespace pelmar {

class TTlsContext;

// When a parked session goes on.
struct TWake {
  // The session goes on at this time at the latest.
  std::chrono::steady_clock::time_point At = std::chrono::steady_clock::time_point::max();
  // And sooner, when the peer sends something or closes.
  bool Readable = false;
  // And sooner, when this flag is raised (by another thread, which then
  // calls TSocketThreadBase::WakeHeld so that it is seen at once).
  const std::atomic<bool>* Signal = nullptr;
};

class TSessionLink {
 public:
  using TTraceMask = std::string (*)(std::string_view line);

  virtual ~TSessionLink() = default;

  virtual TAddress PeerAddress() const = 0;

  virtual bool RecvRawLine(std::string& line, TTraceMask mask = nullptr) = 0;
  virtual bool RecvBytes(std::string& bytes, size_t length) = 0;
  virtual const char* RecvFailure() const = 0;

  virtual bool SendLine(std::string_view text, std::string_view shown) = 0;
  bool SendLine(std::string_view text) { return SendLine(text, text); }
  virtual bool SendLines(const std::vector<std::string>& lines) = 0;
  virtual bool SendBlock(std::string_view bytes) = 0;
  virtual bool SendFinalLine(std::string_view text) = 0;

  virtual bool StartTls(const TTlsContext& context, int timeout, std::string& error) = 0;
  virtual std::string TlsText() const = 0;

  virtual void RateFloor(int graceSeconds, int bytesPerSecond) = 0;
  virtual bool Pending() const = 0;
  virtual void Park(const TWake& wake) = 0;
};

}  // namespace pelmar
