// Sending a stored message: header as stored, body as stored or re-wrapped.
#include "pop3d/pop3message.h"

#include "foundation/conf.h"
#include "foundation/file.h"
#include "foundation/lifetime.h"
#include "net/socket.h"

namespace pelmar {
namespace {

constexpr std::string_view kEncodingHeader = "Content-Transfer-Encoding:";
// The value is looked for from the 28th character on (after the one blank).
constexpr size_t kEncodingValue = 27;
constexpr size_t kMinEncodingLine = 33;
constexpr size_t kWrapWidth = 76;
// As long as the longest line the SMTP server receives, so that no stored
// line is ever split on its way out.
constexpr int kLineCapacity = TSocket::kLineBufferSize;

std::string_view WithoutLineEnd(const std::string& line) {
  std::string_view text(line);
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return text;
}

// The first piece goes as stored, its leading dot doubled already; a later
// piece that starts with a dot gets it doubled, or a lone "." would end the
// listing in the middle of the message.
bool SendWrapped(std::string_view line, const TLineSender& send) {
  for (size_t start = 0; start < line.size(); start += kWrapWidth) {
    std::string_view piece = line.substr(start, kWrapWidth);
    if (start > 0 && piece.front() == '.') {
      if (!send("." + std::string(piece))) return false;
    } else if (!send(piece)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsBase64Encoding(std::string_view line) {
  return line.size() >= kMinEncodingLine && IsKey(line, kEncodingHeader) &&
         IsKey(line.substr(kEncodingValue), "base64");
}

bool SendMessage(const std::string& path, bool insertCr, int limit, const TLifetime* alive,
                 const TLineSender& send) {
  TFile file(path, TFile::kLargeBuffer, TFile::kRead);
  std::string line;
  bool wrap = false;
  while (alive->Alive() && file.ReadLine(line, kLineCapacity)) {
    std::string_view text = WithoutLineEnd(line);
    if (insertCr && IsBase64Encoding(text)) wrap = true;
    if (!send(text)) return false;
    if (text.empty()) break;
  }
  for (int sent = 0; limit < 0 || sent < limit; ++sent) {
    if (!alive->Alive() || !file.ReadLine(line, kLineCapacity)) break;
    std::string_view text = WithoutLineEnd(line);
    if (!(wrap ? SendWrapped(text, send) : send(text))) return false;
  }
  return true;
}

}  // namespace pelmar
