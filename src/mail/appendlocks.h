// `TAppendLocks`: one lock per file path that alias members append mail to,
// so that two messages appended to the same file never interleave.
//
//   Lock(path): the mutex of that path, created on first use and kept for
//     the life of the table (the engine's).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace pelmar {

class TAppendLocks {
 public:
  std::mutex& Lock(const std::string& path);

 private:
  std::mutex lock_;  // guards locks_
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace pelmar
