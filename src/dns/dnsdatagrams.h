// TDnsDatagrams: a UDP listener's datagrams in batches: one system call takes
// in every datagram waiting (up to kBatch), one sends every answer to them.
// Each datagram has a slot of its own, and its answer is built in that slot
// over the query, so nothing is copied or allocated per datagram.
//
//   Receive(handle): takes in what waits on `handle` without blocking and
//     returns how many (0: none, or an error the next wait sees again);
//     the slots of an earlier batch are given up.
//   Data(i) / Length(i) / From(i): datagram i of the batch and its sender;
//     Data(i) has room for SlotBytes().
//   Reply(i, length): sends the first `length` bytes of slot i back to its
//     sender with the next Flush.
//   Flush(handle): sends the replies; one the socket refuses (its buffer
//     full, or the peer unreachable) is dropped, the rest still go out.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>

namespace pelmar {

class TDnsDatagrams {
 public:
  static constexpr int kBatch = 64;

  explicit TDnsDatagrams(int slotBytes);
  TDnsDatagrams(const TDnsDatagrams&) = delete;
  TDnsDatagrams& operator=(const TDnsDatagrams&) = delete;

  int Receive(int handle);
  uint8_t* Data(int i) { return slots_.get() + size_t(i) * slotBytes_; }
  int Length(int i) const { return int(in_[i].msg_len); }
  const sockaddr_storage& From(int i) const { return from_[i]; }
  int SlotBytes() const { return slotBytes_; }

  void Reply(int i, int length);
  void Flush(int handle);

 private:
  int slotBytes_;
  // Pages of a slot only become resident once a datagram that long arrives.
  std::unique_ptr<uint8_t[]> slots_;
  std::array<mmsghdr, kBatch> in_{};
  std::array<iovec, kBatch> inData_{};
  std::array<sockaddr_storage, kBatch> from_{};
  std::array<mmsghdr, kBatch> out_{};
  std::array<iovec, kBatch> outData_{};
  int replies_ = 0;
};

}  // namespace pelmar
