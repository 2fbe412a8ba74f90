// TTransport: how a socket carries its data, a byte stream (TCP) or
// datagrams (UDP).
#pragma once

namespace pelmar {

enum class TTransport { Tcp, Udp };

// "TCP" or "UDP", as log lines and messages write it.
constexpr const char* TransportName(TTransport transport) {
  return transport == TTransport::Udp ? "UDP" : "TCP";
}

}  // namespace pelmar
