// Helpers of the engine tests: a data directory with chosen settings files,
// a log that keeps its lines, and an engine built on them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/cp932.h"
#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "foundation/logscreen.h"
#include "foundation/tempdir.h"
#include "mail/mail.h"

namespace pelmar::test {

using TLinesScreen = pelmar::testing::TKeptScreen;

// UTF-8 source text in the system's CP932 form.
inline std::string Sjis(const char* utf8) { return *Utf8ToCp932(utf8); }

class TEngineFixture {
 public:
  TEngineFixture() : log_(&life, &screen, 100000) {}
  ~TEngineFixture() { mail.reset(); }

  // Settings and other files are written as given (LF ends are fine: the
  // readers take both).
  void Write(const std::string& name, const std::string& content) {
    pelmar::testing::WriteAll(dir / name, content);
  }
  // The stopped form unless a registry is given; LIFE 1 so that aliases get
  // their members.
  TMail& Start(TSocketThreadBase* registry = nullptr) {
    mail.reset();
    mail = std::make_unique<TMail>(&life, &log_, dir.Path(), "Pelmar", "3.0.0-b041",
                                   dir / "mail.conf", registry, nullptr);
    return *mail;
  }
  // Another engine on the same files, in running form, sharing `run`.
  std::unique_ptr<TMail> Make(TSocketThreadBase* registry, TMailRun* run) {
    return std::make_unique<TMail>(&life, &log_, dir.Path(), "Pelmar", "3.0.0-b041",
                                   dir / "mail.conf", registry, nullptr, nullptr, run);
  }
  bool Logged(const std::string& text) const { return screen.Has(text); }

  pelmar::testing::TTempDir dir;
  TLifetime life;
  TLinesScreen screen;
  std::unique_ptr<TMail> mail;

 private:
  TLog log_;
};

}  // namespace pelmar::test
