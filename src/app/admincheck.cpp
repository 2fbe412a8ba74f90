// The settings check.
#include "app/admincheck.h"

#include <atomic>
#include <cstdio>

#include "app/engine.h"
#include "automua/automualist.h"
#include "dns/dns.h"
#include "foundation/log.h"
#include "mail/mail.h"

namespace pelmar {

namespace {

// Collects the lines the engine logs while it reads its settings.
class TCollectedLines : public TLogScreen {
 public:
  int Count() const override { return 0; }  // never full: nothing is dropped
  void Clear() override {}
  bool Append(const std::string& line) override {
    Lines.push_back(line);
    return true;
  }
  std::vector<std::string> Lines;
};

// The text of a log line, after "[date time][thread] ".
std::string TextOf(const std::string& line) {
  size_t stamp = line.find("] ");
  return stamp == std::string::npos ? line : line.substr(stamp + 2);
}

}  // namespace

bool IsProblemText(const std::string& text) {
  return text.find("ERROR") != std::string::npos || text.rfind("Syntax Error", 0) == 0;
}

int CheckSettings(const TAdminContext& context, const std::vector<std::string>&) {
  TCollectedLines collected;
  {
    // Without a worker registry nothing starts; the alive flag is up so that
    // the readers go through whole files.
    std::atomic<int> life{1};
    TLog log(&life, &collected, TLog::kScreenLimit, false);
    TDns dns(&life, &log, nullptr, context.DataDir + "dns.conf", context.DataDir);
    TMail mail(&life, &log, context.DataDir, kProductName, kVersion, context.DataDir + "mail.conf",
               nullptr, &dns);
  }
  int problems = 0;
  for (const std::string& line : collected.Lines) {
    std::string text = TextOf(line);
    if (!IsProblemText(text)) continue;
    std::printf("%s\n", TerminalText(text).c_str());
    ++problems;
  }
  // The auto-receive accounts are read when the scheduler starts; a
  // rejected file is what it logs as an error.
  TAutoMuaList accounts;
  std::vector<std::pair<int, std::string>> messages;
  accounts.Load(context.DataDir, messages);
  for (const auto& [level, text] : messages) {
    if (level != TOneLog::kError || text.empty()) continue;
    std::printf("%s\n", TerminalText(text).c_str());
    ++problems;
  }
  if (problems == 0) std::printf("%s: no problems found\n", context.DataDir.c_str());
  return problems == 0 ? 0 : 1;
}

}  // namespace pelmar
