// A whole server session driven by fuzz input: the engine of a scratch data
// directory (made once per process), and one session per input, the input
// being everything the client sends. Every line the server sends must be
// one line (no LF in it: a bare CR the client put into a name it gave is
// echoed as it came). The log goes nowhere (the transcripts check what it
// shows).
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/lifetime.h"
#include "foundation/log.h"
#include "lib/transcriptlink.h"
#include "mail/mail.h"
#include "net/sessionline.h"

namespace pelmar::test {

inline void FuzzCheck(bool condition) {
  if (!condition) std::abort();
}

class TFuzzEngine {
 public:
  // `files`: path (in the data directory) and content of each file made.
  explicit TFuzzEngine(const std::initializer_list<std::pair<const char*, std::string>>& files) {
    char pattern[] = "/tmp/pelmar-fuzz-XXXXXX";
    FuzzCheck(mkdtemp(pattern) != nullptr);
    dir_ = std::string(pattern) + "/";
    for (const auto& [name, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir_ + name).parent_path());
      std::ofstream(dir_ + name, std::ios::binary) << content;
    }
    log_ = std::make_unique<TLog>(&life_, nullptr, TLog::kScreenLimit, false);
    mail_ = std::make_unique<TMail>(&life_, log_.get(), dir_, "Pelmar", "3.0.0", dir_ + "mail.conf",
                                    nullptr, nullptr);
  }

  ~TFuzzEngine() {
    mail_.reset();
    std::filesystem::remove_all(dir_);
  }

  // One session of TSession over `input`, its sent lines checked.
  template <class TSession>
  void Run(const char* prefix, const uint8_t* data, size_t size) {
    TSession session(*mail_);
    auto out = [](const std::string& entry) {
      if (entry.starts_with("S: ")) FuzzCheck(entry.find('\n') == std::string::npos);
    };
    TSessionLine lines(prefix, &mail_->Log(), 300);
    session.RunDialogue(std::make_unique<TTranscriptLink>(
        lines, std::string(reinterpret_cast<const char*>(data), size), htonl(INADDR_LOOPBACK),
        out));
  }

 private:
  TLifetime life_;
  std::string dir_;
  std::unique_ptr<TLog> log_;
  std::unique_ptr<TMail> mail_;
};

}  // namespace pelmar::test
