// Passwords from the terminal (no echo) or from standard input.
#include "admin/passwordinput.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace pelmar {

namespace {

// Longer input is not a password anybody typed.
constexpr size_t kMaxPassword = 1024;

// One line of the descriptor, without its LF (and a CR before it); false at
// the end of the input before any line end or beyond kMaxPassword bytes.
bool ReadLine(int fd, std::string& line) {
  line.clear();
  for (;;) {
    char c = 0;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line.empty();
    if (c == '\n') break;
    if (line.size() >= kMaxPassword) return false;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

// Echo stays off for the life of the object, and is back on whatever happens.
class TNoEcho {
 public:
  explicit TNoEcho(int fd) : fd_(fd) {
    saved_ = ::tcgetattr(fd_, &old_) == 0;
    if (!saved_) return;
    termios quiet = old_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fd_, TCSAFLUSH, &quiet);
  }
  // What was typed after the line stays for the next read.
  ~TNoEcho() {
    if (saved_) ::tcsetattr(fd_, TCSADRAIN, &old_);
  }
  TNoEcho(const TNoEcho&) = delete;
  TNoEcho& operator=(const TNoEcho&) = delete;

 private:
  int fd_;
  termios old_{};
  bool saved_ = false;
};

// Echo goes off before the prompt shows: what is typed after it is never
// echoed, and never flushed away.
bool Ask(const std::string& prompt, std::string& answer) {
  TNoEcho quiet(STDIN_FILENO);
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  return ReadLine(STDIN_FILENO, answer);
}

}  // namespace

bool ReadNewPassword(bool fromStdin, const std::string& prompt, std::string& password,
                     std::string& error) {
  if (fromStdin) {
    if (ReadLine(STDIN_FILENO, password)) return true;
    error = "no password on standard input";
    return false;
  }
  if (!::isatty(STDIN_FILENO)) {
    error = "no terminal to read the password from (give it on standard input with --stdin)";
    return false;
  }
  std::string again;
  if (!Ask(prompt, password) || !Ask("Retype the password: ", again)) {
    error = "no password was typed";
    return false;
  }
  if (password != again) {
    error = "the two passwords differ";
    return false;
  }
  return true;
}

}  // namespace pelmar
