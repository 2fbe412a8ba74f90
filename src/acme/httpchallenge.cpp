// http-01 answers: a listener of our own, or files for a web server.
#include "acme/httpchallenge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace pelmar {

namespace {

constexpr size_t kRequestBytes = 4096;
constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";

std::string Response(const char* status, const std::string& body) {
  return std::string("HTTP/1.1 ") + status +
         "\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The request head, read within the listener's time for the whole of it.
std::string ReadHead(int fd) {
  using TClock = std::chrono::steady_clock;
  // The socket's own time limit starts anew with each recv, so a client sending single bytes could
  // stretch the exchange. One deadline for all reads prevents that.
  const auto deadline = TClock::now() + std::chrono::seconds(TChallengeListener::kSeconds);
  std::string head;
  char block[1024];
  // The size is tested before each read: with full blocks of 1024 bytes, reading ends after the
  // fourth. On a time-out or a closed connection, what has arrived so far is returned.
  while (head.size() < kRequestBytes && head.find("\r\n\r\n") == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t got = recv(fd, block, sizeof block, 0);
    if (got <= 0) break;
    head.append(block, static_cast<size_t>(got));
  }
  return head;
}

}  // namespace

bool THttpChallenge::Publish(const std::string&, const std::string& token,
                             const std::string& keyAuthorization, std::string& error) {
  {
    // The answer is stored before the port opens, so the first connection can already find it. The
    // lock is needed because handler threads read the map in Reply.
    std::lock_guard<std::mutex> guard(lock_);
    answers_[token] = keyAuthorization;
  }
  // The lambda keeps `this`. That holds because listener_ is the last member and so is destroyed
  // first, joining its threads while the map and lock still exist.
  return listener_.Open(
      port_, [this](int fd) { Serve(fd); }, error);
}

void THttpChallenge::Withdraw() {
  // Closing must come before taking the lock: Close waits for handler threads, and these may be
  // waiting for lock_ in Reply.
  listener_.Close();
  std::lock_guard<std::mutex> guard(lock_);
  answers_.clear();
}

// For "GET /.well-known/acme-challenge/abc HTTP/1.1", space is 3 and end is 35; the path between
// them loses its 28-character prefix and "abc" is looked up. An empty or broken request line has
// no second space and gets 404.
std::string THttpChallenge::Reply(const std::string& request) const {
  const std::string line = request.substr(0, request.find("\r\n"));
  const size_t space = line.find(' ');
  const size_t end = line.find(' ', space + 1);
  if (line.compare(0, 4, "GET ") == 0 && end != std::string::npos) {
    const std::string path = line.substr(space + 1, end - space - 1);
    if (path.starts_with(kPrefix)) {
      std::lock_guard<std::mutex> guard(lock_);
      auto it = answers_.find(path.substr(kPrefix.size()));
      if (it != answers_.end()) return Response("200 OK", it->second);
    }
  }
  return Response("404 Not Found", "");
}

void THttpChallenge::Serve(int fd) const {
  const std::string reply = Reply(ReadHead(fd));
  for (size_t sent = 0; sent < reply.size();) {
    // MSG_NOSIGNAL turns a client that has gone away into an error return instead of a SIGPIPE
    // that would end the process. A send may take only part of the reply, hence the loop.
    const ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

bool TWebrootChallenge::Publish(const std::string&, const std::string& token,
                                const std::string& keyAuthorization, std::string& error) {
  // The two levels are created one at a time, parent first, since create_directory makes only the
  // last one; folder_ itself must exist. Folders that were already there keep their mode.
  const std::filesystem::path folder =
      std::filesystem::path(folder_) / ".well-known" / "acme-challenge";
  std::error_code failure;
  // Folders made here must let the web server (another account) through.
  for (const std::filesystem::path& made : {folder.parent_path(), folder})
    if (!std::filesystem::exists(made, failure) && std::filesystem::create_directory(made, failure))
      chmod(made.c_str(), 0755);
  const std::string path = (folder / token).string();
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << keyAuthorization;
    // The flush brings out write errors such as a full disk while they can still be reported; a
    // file that could not be opened fails here too.
    if (!file.flush()) {
      error = "cannot write " + path;
      return false;
    }
  }
  // The web server may run as another account.
  chmod(path.c_str(), 0644);
  written_.push_back(path);
  return true;
}

void TWebrootChallenge::Withdraw() {
  // The folders stay. Clearing the list makes the destructor's call after an explicit Withdraw do
  // nothing.
  for (const std::string& path : written_) unlink(path.c_str());
  written_.clear();
}

}  // namespace pelmar
