// TKeptScreen: a log screen that keeps every line shown on it, for tests
// that check what was logged. Safe to use from several threads; Clear drops
// the lines as a real screen does.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/log.h"

namespace pelmar::testing {

class TKeptScreen : public TLogScreen {
 public:
  int Count() const override {
    std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(lines_.size());
  }
  void Clear() override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.clear();
  }
  bool Append(const std::string& line) override {
    std::lock_guard<std::mutex> hold(lock_);
    lines_.push_back(line);
    return true;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  // Whether some line holds `text`.
  bool Has(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    for (const std::string& line : lines_)
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // How many lines end with `text` (the log text after date and thread).
  int Ending(const std::string& text) const {
    std::lock_guard<std::mutex> hold(lock_);
    int n = 0;
    for (const std::string& line : lines_)
      n += line.size() >= text.size() &&
           line.compare(line.size() - text.size(), text.size(), text) == 0;
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace pelmar::testing
