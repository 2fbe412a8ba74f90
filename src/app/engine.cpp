// The server lifecycle: start, stop and restart of registry, DNS and mail.
#include "app/engine.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "dns/dns.h"
#include "foundation/lifetime.h"
#include "mail/mail.h"
#include "mail/mailoption.h"
#include "mail/mailrun.h"
#include "net/socketthreadbase.h"
#include "relay/relaypolicy.h"

namespace pelmar {

const char kProductName[] = "Pelmar";
const char kVersion[] = "3.0.0-b041";

namespace {

// The addresses the relay rules of mail.conf trust: the DNS server
// resolves for them too.
std::function<bool(const TAddress&)> RelayTrust(const std::string& dataDir) {
  TMailOption option(dataDir);
  std::vector<std::string> errors;  // the mail engine logs them
  ReadMailConf(option, dataDir + "mail.conf", errors);
  auto relay = std::make_shared<TRelayPolicy>(option.AllowHosts, option.DenyHosts,
                                              option.Order == TOrder::DenyAllow);
  return [relay](const TAddress& address) { return relay->TrustsHost(address); };
}

// The mail server's names and the ports it serves as mail.conf gives them,
// for the DNS server's records of them; a service without a listener
// address has no port.
TMailNames MailNamesOf(const std::string& dataDir) {
  TMailOption option(dataDir);
  std::vector<std::string> errors;
  ReadMailConf(option, dataDir + "mail.conf", errors);
  auto served = [](const std::vector<std::string>& addresses, int port) {
    return addresses.empty() ? 0 : port;
  };
  return {.Host = option.ServerName,
          .Domains = option.Domain,
          .SubmissionPort = served(option.SmtpBindAddr, option.SubmissionPort),
          .SubmissionsPort = served(option.SmtpBindAddr, option.SmtpsPort),
          .ImapPort = served(option.ImapBindAddr, option.ImapPort),
          .ImapsPort = served(option.ImapBindAddr, option.ImapsPort),
          .Pop3Port = served(option.Pop3BindAddr, option.Pop3Port),
          .Pop3sPort = served(option.Pop3BindAddr, option.Pop3sPort)};
}

// A first start leaves the settings it runs on in the data directory, as
// the settings dialog writes them, so that they can be read and edited.
void MakeMailConf(const std::string& dataDir) {
  std::error_code error;
  if (!std::filesystem::exists(dataDir + "mail.conf", error) && !error)
    WriteMailConf(TMailOption(dataDir), dataDir + "mail.conf");
}

}  // namespace

TEngine::TEngine(TLifetime* life, TLog* log, std::string dataDir, const TMailServices* services,
                 TDnsSockets* dnsSockets)
    : life_(life),
      log_(log),
      dataDir_(std::move(dataDir)),
      services_(services),
      dnsSockets_(dnsSockets),
      parts_(std::make_unique<TEngineParts>()) {}

TEngine::~TEngine() { Detach(); }

TEngineParts::~TEngineParts() {
  if (Registry) Registry->Wake();
  Mail.reset();
  for (std::future<void>& end : Former) end.wait();
  Former.clear();
  Run.reset();
  Dns.reset();
  Registry.reset();
}

TListenerStates TEngine::Listeners() const {
  TListenerStates states;
  if (parts_->Mail) states = parts_->Mail->Listeners();
  if (parts_->Dns)
    states.insert(states.end(), parts_->Dns->Listeners.begin(), parts_->Dns->Listeners.end());
  return states;
}

std::unique_ptr<TEngineParts> TEngine::Detach() {
  life_->Stop();
  parts_->DnsLife.Stop();
  if (parts_->Mail) parts_->Mail->EndServing();
  return std::exchange(parts_, std::make_unique<TEngineParts>());
}

void TEngine::ServerInit(bool start) {
  // Whatever runs must end before its successor starts.
  Detach().reset();
  if (start) life_->Start();
  else life_->Stop();
  TEngineParts& parts = *parts_;
  if (start) {
    MakeMailConf(dataDir_);
    parts.Registry = std::make_unique<TSocketThreadBase>();
    parts.Run = std::make_unique<TMailRun>();
  }
  StartDns();
  StartMail();
}

void TEngine::Reload() {
  TEngineParts& parts = *parts_;
  if (!parts.Registry) return ServerInit(true);
  parts.Mail->StopServing();
  // No session resolves through the former DNS service from now on; one
  // that still does holds it until its lookup, which the flag ends, is over.
  parts.Run->Dns.Set(nullptr);
  parts.DnsLife.Stop();
  const std::weak_ptr<TDns> former = parts.Dns;
  parts.Dns.reset();
  while (!former.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RetireMail();
  MakeMailConf(dataDir_);
  StartDns();
  StartMail();
}

void TEngine::StartDns() {
  TEngineParts& parts = *parts_;
  if (life_->Alive()) parts.DnsLife.Start();
  parts.Dns = std::make_shared<TDns>(&parts.DnsLife, log_, parts.Registry.get(),
                                     dataDir_ + "dns.conf", dataDir_, RelayTrust(dataDir_),
                                     dnsSockets_, MailNamesOf(dataDir_), &localFiles_);
}

void TEngine::StartMail() {
  TEngineParts& parts = *parts_;
  parts.Mail =
      std::make_unique<TMail>(life_, log_, dataDir_, kProductName, kVersion, dataDir_ + "mail.conf",
                              parts.Registry.get(), parts.Dns, services_, parts.Run.get());
  parts.Dns->SetTls(parts.Mail->ServerTlsSource());
}

void TEngine::RetireMail() {
  TEngineParts& parts = *parts_;
  std::erase_if(parts.Former, [](const std::future<void>& end) {
    return end.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  });
  // Held by pointer: a thread that can't start must not destroy the engine
  // on this thread, which would wait for its sessions.
  TMail* mail = parts.Mail.release();
  auto end = [mail] { delete mail; };
  try {
    parts.Former.push_back(std::async(std::launch::async, end));
  } catch (const std::system_error&) {
    // Without a thread the former engine ends with the servers' stop.
    parts.Former.push_back(std::async(std::launch::deferred, end));
  }
}

}  // namespace pelmar
