// `TCheckResolver`: the server's own resolver as `pelmar check` runs it,
// beside a running server: on the data directory's dns.conf and named.ca,
// but answering nobody (the listening addresses left out, so the running
// server keeps its ports) and logging nothing. With `fromRoot` it also
// resolves from the root servers of named.ca where dns.conf forwards every
// question, so that what it finds is what the rest of the world finds.
//
//   Ready(): false when the settings could not be copied aside.
//   Dns(): the service to ask (only when Ready()).
#pragma once

#include <memory>
#include <string>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "net/socketthreadbase.h"

namespace pelmar {

class TDns;

class TCheckResolver {
 public:
  TCheckResolver(const std::string& dataDir, bool fromRoot);
  ~TCheckResolver();
  TCheckResolver(const TCheckResolver&) = delete;
  TCheckResolver& operator=(const TCheckResolver&) = delete;

  bool Ready() const { return dns_ != nullptr; }
  TDns& Dns() { return *dns_; }

 private:
  TLifetime life_;
  TLog log_;
  TSocketThreadBase registry_;
  std::string conf_;  // the copy of dns.conf the resolver reads
  std::unique_ptr<TDns> dns_;
};

}  // namespace pelmar
