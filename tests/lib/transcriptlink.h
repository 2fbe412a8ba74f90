// TTranscriptLink: a session link that plays a client from a byte stream
// and writes what happens into a transcript, for driving a server dialogue
// without a socket (unit tests, fuzz targets).
//
// The client's bytes are read as a socket would deliver them: a line ends
// at its LF; bytes after the last LF come as a partial line once; then the
// connection counts as closed. The log lines are those of TSessionLine for
// the same events. The transcript gets, through `out`:
//   "C: text"       a line the server read (with "<LF>" for a bare LF,
//                   "<EOF>" for a partial line at the close);
//   "C: (N octets)" bytes read by count;
//   "S: text"       a line the server sent;
//   "~ park Ns"     a park request ("readable" when the peer's data wakes
//                   it too); the session goes on at once.
// TLS can't be started; a send fails once `sendLimit` lines have been sent
// (a client that stopped reading).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/sessionline.h"
#include "net/sessionlink.h"
#include "net/socket.h"

namespace pelmar::test {

class TTranscriptLink : public TSessionLink {
 public:
  using TOut = std::function<void(const std::string& entry)>;

  TTranscriptLink(TSessionLine lines, std::string input, TAddress peer, TOut out,
                  size_t sendLimit = static_cast<size_t>(-1))
      : lines_(std::move(lines)),
        input_(std::move(input)),
        peer_(peer),
        out_(std::move(out)),
        sendLimit_(sendLimit) {}

  TAddress PeerAddress() const override { return peer_; }

  bool RecvRawLine(std::string& line, TTraceMask mask) override {
    if (position_ >= input_.size()) {
      line.clear();
      return lines_.Received(TSocket::kRecvFailed, line, mask);
    }
    size_t lf = input_.find('\n', position_);
    size_t end = lf == std::string::npos ? input_.size() : lf + 1;
    line = input_.substr(position_, end - position_);
    position_ = end;
    std::string_view text = line;
    const char* mark = "<EOF>";
    if (text.ends_with("\r\n")) {
      text.remove_suffix(2);
      mark = "";
    } else if (text.ends_with('\n')) {
      text.remove_suffix(1);
      mark = "<LF>";
    }
    Out("C: " + std::string(text) + mark);
    return lines_.Received(static_cast<int>(line.size()), line, mask);
  }

  bool RecvBytes(std::string& bytes, size_t length) override {
    if (input_.size() - position_ < length) {
      position_ = input_.size();
      bytes.clear();
      return lines_.Received(TSocket::kRecvFailed, bytes, nullptr);
    }
    bytes = input_.substr(position_, length);
    position_ += length;
    Out("C: (" + std::to_string(length) + " octets)");
    return true;
  }

  const char* RecvFailure() const override { return lines_.RecvFailure(); }

  using TSessionLink::SendLine;
  bool SendLine(std::string_view text, std::string_view shown) override {
    if (!Room()) return false;
    Out("S: " + std::string(text));
    lines_.Sent(shown);
    return true;
  }
  bool SendLines(const std::vector<std::string>& lines) override {
    for (const std::string& line : lines)
      if (!SendLine(line)) return false;
    return true;
  }
  bool SendBlock(std::string_view bytes) override {
    while (!bytes.empty()) {
      size_t end = bytes.find("\r\n");
      std::string_view line = bytes.substr(0, end);
      if (!Room()) return false;
      Out("S: " + std::string(line) + (end == std::string_view::npos ? "<no CR LF>" : ""));
      bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 2);
    }
    return true;
  }
  bool SendFinalLine(std::string_view text) override { return SendLine(text); }

  bool StartTls(const TTlsContext&, int, std::string& error) override {
    error = "no TLS in a transcript";
    return false;
  }
  std::string TlsText() const override { return {}; }
  void RateFloor(int, int) override {}

  bool Pending() const override { return position_ < input_.size(); }

  void Park(const TWake& wake) override {
    using namespace std::chrono;
    std::string entry = "~ park";
    if (wake.At != steady_clock::time_point::max())
      entry += " " + std::to_string(ceil<seconds>(wake.At - steady_clock::now()).count()) + "s";
    if (wake.Readable) entry += " readable";
    if (wake.Signal != nullptr) entry += " signal";
    Out(entry);
  }

 private:
  bool Room() { return sent_++ < sendLimit_; }
  void Out(const std::string& entry) {
    if (out_) out_(entry);
  }

  TSessionLine lines_;
  std::string input_;
  size_t position_ = 0;
  TAddress peer_;
  TOut out_;
  size_t sendLimit_;
  size_t sent_ = 0;
};

}  // namespace pelmar::test
