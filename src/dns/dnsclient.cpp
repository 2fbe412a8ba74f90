// The query worker: one question to one name server. See dnsclient.h.
#include "dns/dnsclient.h"

#include <cstring>

#include "dns/dnspacket.h"
#include "foundation/log.h"
#include "net/address.h"
#include "net/socket.h"

namespace pelmar {

TDnsClient::TDnsClient(std::atomic<int>* life, TOneLog& log, int timeLimit, int recursion,
                       TSocketThreadBase* owner, std::shared_ptr<TDnsAskState> state,
                       unsigned threadId)
    : TSocketThread(owner),
      TimeLimit(timeLimit),
      Log(log),
      ThreadId(threadId),
      Life(life),
      State(std::move(state)),
      Recursion(recursion) {}

std::unique_ptr<TSocketThread> TDnsClient::NewSession() {
  auto client = std::make_unique<TDnsClient>(Life, Log, TimeLimit, Recursion, Owner,
                                             std::make_shared<TDnsAskState>(), ThreadId);
  client->Port = Port;
  client->Tcp = Tcp;
  client->Edns = Edns;
  client->Dnssec = Dnssec;
  return client;
}

bool TDnsClient::StartQuery(const TAddress& address, uint16_t qclass, uint16_t type,
                            const std::string& name) {
  Server = address;
  QueryLength =
      BuildQuery(RandomQueryId(), Recursion != 0, name, type, qclass, Query, Edns, Dnssec && Edns);
  if (QueryLength == 0) return false;
  StartTick = std::chrono::steady_clock::now();
  return StartConnect(Tcp ? TTransport::Tcp : TTransport::Udp, address.Text(), TimeLimit, Port);
}

bool TDnsClient::TimedOut() {
  if (std::chrono::steady_clock::now() - StartTick < std::chrono::seconds(TimeLimit)) return false;
  Log.Write(TOneLog::kDebug, ThreadId, "DNS-CLIENT Connect TimeOut");
  Result = -1;
  return true;
}

bool TDnsClient::ConnectWait() {
  if (!Socket->Valid()) {  // no socket to be had: fail now, not at the time limit
    Result = -1;
    return false;
  }
  if (TimedOut()) return false;
  return Life->load() != 0;
}

bool TDnsClient::OnConnect() {
  // Over TCP the message goes behind its two-byte length, in one send.
  uint8_t message[2 + kDnsQueryMax];
  const int prefix = Tcp ? 2 : 0;
  message[0] = uint8_t(QueryLength >> 8);
  message[1] = uint8_t(QueryLength);
  std::memcpy(message + 2, Query, QueryLength);
  const int length = prefix + QueryLength;
  if (Socket->BlockSend(Life, reinterpret_cast<const char*>(message + 2 - prefix), length) !=
      length)
    Result = -1;
  return Result == 0 && Life->load() != 0;
}

bool TDnsClient::Step() {
  if (TimedOut()) return false;
  if (!Datagram) Datagram = std::make_unique<char[]>(kMaxDatagram + 2);
  int n = 0;
  if (Tcp) {
    // The length first, then exactly that many bytes, as they trickle in.
    const int want = received_ < 2 ? 2 : 2 + ((uint8_t(Datagram[0]) << 8) | uint8_t(Datagram[1]));
    const int got = Socket->BlockRecv(Life, Datagram.get() + received_, want - received_);
    if (got < 0 || (got == 0 && Socket->Closed)) {
      Result = -1;
      return false;
    }
    received_ += got;
    if (received_ < want || want == 2) return Life->load() != 0;
    n = want - 2;
  } else {
    n = Socket->BlockRecv(Life, Datagram.get(), kMaxDatagram);
    if (n < 0) {
      Result = -1;
      return false;
    }
    if (n == 0) return Life->load() != 0;
  }
  const auto* data = reinterpret_cast<const uint8_t*>(Datagram.get()) + (Tcp ? 2 : 0);
  if (Tcp ? !AnswersQuery(Query, QueryLength, data, n)
          : !AcceptAnswer(Query, QueryLength, Socket->From(), Socket->FromPort(), Server, Port,
                          data, n)) {
    if (!Tcp) return Life->load() != 0;  // not ours: keep waiting for the real answer
    Result = -1;                         // the one connection to the server carries a wrong answer
    return false;
  }
  auto packet = std::make_unique<TDnsPacket>(data, n);
  if (!packet->Complete) {
    Log.Write(TOneLog::kError, ThreadId, "DNS-CLIENT Packet Error");
    Result = -1;
    return false;
  }
  Answer = std::move(packet);
  Result = 1;
  return false;
}

bool TDnsClient::OnDisconnect() {
  if (Result == 0) Result = -1;
  return false;
}

void TDnsClient::Cleanup() {
  {
    std::lock_guard<std::mutex> hold(State->Lock);
    State->Answer = std::move(Answer);
    // A worker that could not register never ran its loops.
    State->Result = Result == 0 ? -1 : Result;
    State->Done.notify_all();
  }
  if (InFlight != nullptr) InFlight->fetch_sub(1);
}

}  // namespace pelmar
