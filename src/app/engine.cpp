// The server lifecycle: start, stop and restart of registry, DNS and mail.
#include "app/engine.h"

#include "dns/dns.h"
#include "mail/mail.h"
#include "net/socketthreadbase.h"

namespace pelmar {

const char kProductName[] = "Pelmar";
const char kVersion[] = "3.0.0-b041";

TEngine::TEngine(std::atomic<int>* life, TLog* log, std::string dataDir,
                 const TMailServices* services)
    : life_(life), log_(log), dataDir_(std::move(dataDir)), services_(services) {}

TEngine::~TEngine() {
  life_->store(0);
  Destroy();
}

// The mail engine goes first: its queue and auto-receive workers still
// resolve names through the DNS service until they have ended.
void TEngine::Destroy() {
  if (registry_) registry_->Wake();
  mail_.reset();
  dns_.reset();
  registry_.reset();
}

void TEngine::ServerInit(bool start) {
  // Whatever runs must end before its successor starts.
  life_->store(0);
  Destroy();
  life_->store(start ? 1 : 0);
  if (start) registry_ = std::make_unique<TSocketThreadBase>();
  dns_ = std::make_unique<TDns>(life_, log_, registry_.get(), dataDir_ + "dns.conf", dataDir_);
  mail_ = std::make_unique<TMail>(life_, log_, dataDir_, kProductName, kVersion,
                                  dataDir_ + "mail.conf", registry_.get(), dns_.get(), services_);
}

}  // namespace pelmar
