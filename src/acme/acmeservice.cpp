// The ACME client's thread.
#include "acme/acmeservice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "acme/acmeclient.h"
#include "acme/acmefiles.h"
#include "acme/acmekey.h"
#include "acme/alpnchallenge.h"
#include "acme/httpchallenge.h"
#include "acme/httpsclient.h"
#include "acme/renewal.h"
#include "dns/dns.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "mail/mail.h"
#include "net/certinfo.h"

namespace pelmar {

namespace {

// Runs one thread that keeps the certificate on disk valid for the configured names. Each round of
// Run reads the certificate file afresh, works out when to renew, and then either sleeps until
// that time or calls Obtain, which goes from the account key over the order to the installed files
// and the reload of the TLS servers. A failed attempt is logged, reported to TMail and followed by
// a growing delay. Other threads reach the client through RequestPass and the destructor, which
// set flags under lock_ and wake the sleeping thread; the rest of the changing state belongs to
// the thread itself.
constexpr long kRenewalInfoShortest = 3600;
// Only IPv4 addresses are asked for, which is why Resolve writes the answer with AF_INET.
constexpr uint16_t kTypeA = 1;

std::string Joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : " ") + name;
  return text;
}

class TAcmeService : public TMailWorker {
 public:
  explicit TAcmeService(TMail& mail) : mail_(mail), random_(std::random_device{}()) {}
  // The flag is set under lock_ so that Wait can't miss it between its test and its sleep. The
  // join has to finish before the members go, because the thread uses them; after a failed Start
  // there is no thread to join.
  ~TAcmeService() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  // A request made while the thread is busy is not lost: pass_ stays set, and the next Wait
  // returns at once and clears it.
  void RequestPass() override {
    {
      std::lock_guard<std::mutex> guard(lock_);
      pass_ = true;
    }
    wake_.notify_all();
  }

 private:
  const TMailOption& Option() const { return mail_.Option(); }
  TOneLog& Log() const { return mail_.Log(); }

  // Takes lock_ itself, so it must not be called with lock_ held; Wait tests the same conditions
  // directly for that reason.
  bool Stopping() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stop_ || !mail_.Life()->Alive();
  }

  // False when the client is to end. Ends early at RequestPass.
  bool Wait(long seconds) {
    const TLifetime::TNotice notice(mail_.Life(), wake_, lock_);
    std::unique_lock<std::mutex> guard(lock_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!stop_ && !pass_ && mail_.Life()->Alive() && std::chrono::steady_clock::now() < until)
      wake_.wait_until(guard, until);
    pass_ = false;
    return !stop_ && mail_.Life()->Alive();
  }

  // Takes the first address of the answer. Without a resolver or an address the result is empty.
  std::optional<std::string> Resolve(const std::string& host) const {
    const std::shared_ptr<TDns> dns = mail_.Dns();
    if (dns == nullptr) return std::nullopt;
    std::vector<int32_t> ttls;
    std::vector<uint32_t> values;
    std::vector<std::string> names;
    if (dns->Lookup(CurrentThreadNumber(), host, ttls, values, names, kTypeA) <= 0 ||
        values.empty())
      return std::nullopt;
    in_addr address{values[0]};
    char text[INET_ADDRSTRLEN];
    // INET_ADDRSTRLEN has room for the longest IPv4 text, so inet_ntop has no reason to return
    // null here.
    return std::string(inet_ntop(AF_INET, &address, text, sizeof text));
  }

  THttpsClient Http() const {
    return THttpsClient(
        Option().TlsCaFile, [this](const std::string& host) { return Resolve(host); },
        [this] { return Stopping(); });
  }

  // The client keeps references to `http` and `key`, so both must outlive it; the callers hold
  // them as locals declared before it.
  TAcmeClient Client(const THttpsClient& http, const TAcmeKey& key) {
    return TAcmeClient(http, key, Option().AcmeDirectory, [this](long s) { return Wait(s); });
  }

  // With kAuto, a webroot or a taken TLS port leads to HTTP. So kAuto with no webroot and a free
  // AcmeTlsPort gives TAlpnChallenge, and with that port in use THttpChallenge.
  std::unique_ptr<TChallengeSolver> Solver() const {
    const TMailOption& o = Option();
    const bool http = o.AcmeChallenge == TAcmeChallenge::kHttp ||
                      (o.AcmeChallenge == TAcmeChallenge::kAuto &&
                       (!o.AcmeWebroot.empty() || !PortFree(o.AcmeTlsPort)));
    if (!http) return std::make_unique<TAlpnChallenge>(o.AcmeTlsPort);
    if (!o.AcmeWebroot.empty()) return std::make_unique<TWebrootChallenge>(o.AcmeWebroot);
    return std::make_unique<THttpChallenge>(o.AcmeHttpPort);
  }

  bool Obtain(const std::optional<TCertificateInfo>& current, std::string& error) {
    const TMailOption& o = Option();
    std::unique_ptr<TAcmeKey> account = LoadAccountKey(o, o.AcmeKeyType, error);
    if (!account) return false;
    const THttpsClient http = Http();
    TAcmeClient client = Client(http, *account);
    if (!client.Open(o.AcmeContact, true, error)) return false;
    // Each attempt, a renewal too, gets a new key. It stays in memory until the CA has issued the
    // certificate, so a failed order leaves the files in use untouched.
    std::unique_ptr<TAcmeKey> key = TAcmeKey::Generate(o.AcmeKeyType);
    if (!key) {
      error = "no certificate key could be made";
      return false;
    }
    std::unique_ptr<TChallengeSolver> solver = Solver();
    Log().Writef(TOneLog::kNormal, "ACME-CLIENT ordering a certificate for %s (%s) from %s",
                 Joined(o.AcmeNames).c_str(), solver->Type().c_str(), o.AcmeDirectory.c_str());
    std::string chain;
    if (!client.Order(o.AcmeNames, current ? current->RenewalId : "", *solver, *key, chain, error))
      return false;
    const std::optional<TCertificateInfo> issued = ReadCertificate(chain);
    // Checked before anything is written: a chain that can't be parsed, lacks one of the names or
    // belongs to another key must not replace the pair in use.
    if (!issued || !CoversAll(*issued, o.AcmeNames) || !key->Certifies(chain)) {
      error = "the CA's certificate is not one of our key for " + Joined(o.AcmeNames);
      return false;
    }
    if (!InstallCertificate(o, chain, key->Pem(), error)) return false;
    Log().Writef(TOneLog::kNormal, "ACME-CLIENT certificate for %s obtained, valid until %s",
                 Joined(o.AcmeNames).c_str(), CertificateDate(issued->NotAfter).c_str());
    if (!mail_.ReloadServerTls()) {
      error = "the new certificate could not be loaded";
      return false;
    }
    return true;
  }

  // Asks the CA when to renew, where it offers renewal information.
  void AskRenewalWindow(const TCertificateInfo& current, time_t now) {
    // Set first so that each early return below leaves no window and puts the next question a day
    // off.
    window_.reset();
    renewalInfoAt_ = now + kDay;
    std::string error;
    std::unique_ptr<TAcmeKey> account = LoadAccountKey(Option(), Option().AcmeKeyType, error);
    if (!account || current.RenewalId.empty()) return;
    const THttpsClient http = Http();
    TAcmeClient client = Client(http, *account);
    TRenewalWindow window;
    long retryAfter = 0;
    // OffersRenewalInfo just looks at what the directory gave, so the directory is read before it
    // is asked.
    if (!client.ReadDirectory(error) || !client.OffersRenewalInfo()) return;
    if (!client.RenewalWindow(current.RenewalId, window, retryAfter, error)) {
      Log().Writef(TOneLog::kError, "ACME-CLIENT ERROR renewal information: %s", error.c_str());
      return;
    }
    window_ = window;
    // Drawn once per answer and kept, so that the renewal time stays the same from round to round
    // instead of jumping about within the window.
    windowPoint_ = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
    // A retryAfter of 60 becomes 3600 and one of 21600 is kept; kDay is the upper bound.
    renewalInfoAt_ = now + std::clamp(retryAfter, kRenewalInfoShortest, kDay);
  }

  // Only while renewing fails: a certificate of a short lifetime has less
  // than 14 days left from the start.
  void WarnExpiring(const TCertificateInfo& current, time_t now) {
    // warnedAt_ starts at 0, so the first warning comes at once and the next ones at least kDay
    // apart.
    if (!ExpiresSoon(current, now) || now < warnedAt_ + kDay) return;
    warnedAt_ = now;
    Log().Writef(TOneLog::kError, "ACME-CLIENT ERROR the certificate for %s expires on %s",
                 Joined(current.Names).c_str(), CertificateDate(current.NotAfter).c_str());
  }

  void Run() {
    const TMailOption& o = Option();
    int failures = 0;
    while (!Stopping()) {
      const std::optional<TCertificateInfo> current =
          ReadCertificateFile(AcmeCertificateFiles(o).Chain);
      const time_t now = std::time(nullptr);
      if (current && CoversAll(*current, o.AcmeNames)) {
        if (failures == 0 && now >= renewalInfoAt_) AskRenewalWindow(*current, now);
        const time_t at = RenewalTime(*current, window_, windowPoint_);
        if (now < at) {
          // Sleeps until the nearer of two times: with renewal due in 30 days and the next
          // question to the CA in 6 hours, it wakes after 6 hours and goes through the loop again.
          if (!Wait(std::max<long>(1, std::min(at, renewalInfoAt_) - now))) return;
          continue;
        }
      }
      std::string error;
      if (Obtain(current, error)) {
        failures = 0;
        // The window belonged to the certificate just replaced. With the time at 0 the next round
        // asks about the new one at once.
        window_.reset();
        renewalInfoAt_ = 0;
        mail_.SetCertificateProblem("");
        continue;
      }
      // An attempt cut off by the shutdown is no failure to log or to show.
      if (Stopping()) return;
      ++failures;
      const long delay = RetryDelay(failures, o.AcmeRetry);
      Log().Writef(TOneLog::kError,
                   "ACME-CLIENT ERROR no certificate for %s: %s (next try in %ld s)",
                   Joined(o.AcmeNames).c_str(), error.c_str(), delay);
      mail_.SetCertificateProblem(error);
      if (current) WarnExpiring(*current, now);
      if (!Wait(delay)) return;
    }
  }

  TMail& mail_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool pass_ = false;
  // This and the members down to random_ are used by the client's thread alone once it runs, so
  // they need no lock.
  std::optional<TRenewalWindow> window_;
  double windowPoint_ = 0;
  time_t renewalInfoAt_ = 0;
  time_t warnedAt_ = 0;
  std::mt19937 random_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<TMailWorker> StartAcme(TMail& mail) {
  auto service = std::make_unique<TAcmeService>(mail);
  // std::thread throws std::system_error when the system gives no thread; the service is then
  // destroyed unstarted and the servers run without the client.
  try {
    service->Start();
  } catch (const std::system_error&) {
    mail.Log().Write(TOneLog::kError, "ACME-CLIENT ERROR the client's thread could not start");
    return nullptr;
  }
  return service;
}

}  // namespace pelmar
