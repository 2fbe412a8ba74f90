// Batched UDP receive and send; see dnsdatagrams.h.
#include "dns/dnsdatagrams.h"

#include <cerrno>

namespace pelmar {

TDnsDatagrams::TDnsDatagrams(int slotBytes)
    : slotBytes_(slotBytes),
      slots_(std::make_unique_for_overwrite<uint8_t[]>(size_t(kBatch) * size_t(slotBytes))) {}

// Every header is filled in afresh before each call, since recvmmsg overwrites msg_namelen with
// the length of the sender's address.
int TDnsDatagrams::Receive(int handle) {
  replies_ = 0;
  for (int i = 0; i < kBatch; ++i) {
    inData_[i] = {Data(i), size_t(slotBytes_)};
    in_[i].msg_hdr = msghdr{};
    in_[i].msg_hdr.msg_name = &from_[i];
    in_[i].msg_hdr.msg_namelen = sizeof from_[i];
    in_[i].msg_hdr.msg_iov = &inData_[i];
    in_[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    const int got = recvmmsg(handle, in_.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (got >= 0) return got;
    // A signal only repeats the call; EAGAIN, with nothing waiting, ends here as 0 like any other
    // error.
    if (errno != EINTR) return 0;
  }
}

// Only pointers are recorded, so slot i and its sender must stay untouched until Flush, and one
// batch has room for kBatch replies.
void TDnsDatagrams::Reply(int i, int length) {
  outData_[replies_] = {Data(i), size_t(length)};
  mmsghdr& out = out_[replies_++];
  out.msg_hdr = msghdr{};
  out.msg_hdr.msg_name = &from_[i];
  out.msg_hdr.msg_namelen = in_[i].msg_hdr.msg_namelen;
  out.msg_hdr.msg_iov = &outData_[replies_ - 1];
  out.msg_hdr.msg_iovlen = 1;
}

void TDnsDatagrams::Flush(int handle) {
  int sent = 0;
  while (sent < replies_) {
    const int n = sendmmsg(handle, out_.data() + sent, unsigned(replies_ - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // With five replies, if two go out and the third fails, sent goes from 2 to 3 and the fourth
      // is tried next.
      ++sent;  // the first one left was refused: it is lost as a lone send would be
    }
  }
  replies_ = 0;
}

}  // namespace pelmar
