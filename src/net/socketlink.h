// TSocketLink: the session link of a server worker over its socket. Lines
// go through the worker's TSessionLine (its log prefix, channel and line
// time-out); every operation watches `alive` (the servers' LIFE flag); Park
// hands the wait to the worker (TSocketThread::Park), whose registry holds
// the session without a thread until it wakes.
#pragma once

#include <atomic>

#include "foundation/lifetime.h"
#include "net/sessionline.h"
#include "net/sessionlink.h"

namespace pelmar {

class TSocket;
class TSocketThread;

class TSocketLink : public TSessionLink {
 public:
  // `finalMs` bounds SendFinalLine.
  TSocketLink(TSocketThread& worker, TSessionLine& lines, const TLifetime* alive, int finalMs);

  TAddress PeerAddress() const override;
  bool RecvRawLine(std::string& line, TTraceMask mask) override;
  bool RecvBytes(std::string& bytes, size_t length) override;
  const char* RecvFailure() const override { return lines_.RecvFailure(); }
  using TSessionLink::SendLine;
  bool SendLine(std::string_view text, std::string_view shown) override;
  bool SendLines(const std::vector<std::string>& lines) override;
  bool SendBlock(std::string_view bytes) override;
  bool SendFinalLine(std::string_view text) override;
  bool StartTls(const TTlsContext& context, int timeout, std::string& error) override;
  std::string TlsText() const override;
  void RateFloor(int graceSeconds, int bytesPerSecond) override;
  bool Pending() const override;
  void Park(const TWake& wake) override;

 private:
  TSocket* Socket() const;

  TSocketThread& worker_;
  TSessionLine& lines_;
  const TLifetime* alive_;
  int finalMs_;
};

}  // namespace pelmar
