// The end-of-data checks and the message they look at. See datachecks.h.
#include "smtpd/datachecks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "store/tmp.h"

namespace pelmar {

namespace {

constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

TReceivedMessage::~TReceivedMessage() {
  if (!rewritten_.empty()) ::unlink(rewritten_.c_str());
}

bool TReceivedMessage::Load() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  header_.clear();
  char block[4096];
  bool complete = false;
  while (header_.size() <= kMaxHeader) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got <= 0) break;
    const size_t before = header_.size();
    header_.append(block, static_cast<size_t>(got));
    // The empty line may start in the block before.
    const size_t from = before >= 3 ? before - 3 : 0;
    const size_t end = header_.find("\r\n\r\n", from);
    const size_t start = header_.compare(0, 2, "\r\n") == 0 ? 0 : std::string::npos;
    if (start == 0 || end != std::string::npos) {
      header_.resize(start == 0 ? 2 : end + 4);
      complete = true;
      break;
    }
  }
  ::close(fd);
  if (!complete && header_.size() > kMaxHeader) return false;
  THeaderSplit split = SplitHeader(header_);
  fields_ = std::move(split.Fields);
  bodyOffset_ = split.BodyOffset;
  return true;
}

bool TReceivedMessage::Body(const std::function<void(std::string_view)>& sink) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string block(kReadBlock, '\0');
  off_t at = static_cast<off_t>(bodyOffset_);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), at);
    if (got < 0) ok = false;
    if (got <= 0) break;
    sink(std::string_view(block.data(), static_cast<size_t>(got)));
    at += got;
  }
  ::close(fd);
  return ok;
}

bool TReceivedMessage::Commit(TTmp& tmp) {
  if (added_.empty() && removed_.empty()) return true;
  std::string path;
  std::unique_ptr<TTmpFile> out = tmp.CreateTmp(path);
  if (!out) return false;
  rewritten_ = path;
  std::string header;
  for (auto it = added_.rbegin(); it != added_.rend(); ++it) header += *it;
  for (size_t i = 0; i < fields_.size(); ++i)
    if (std::find(removed_.begin(), removed_.end(), i) == removed_.end()) header += fields_[i].Raw;
  // The empty line that ends the header, when there is one.
  const size_t fieldsEnd = fields_.empty() ? 0 : fields_.back().Offset + fields_.back().Raw.size();
  header += header_.substr(fieldsEnd, bodyOffset_ - fieldsEnd);
  bool ok = out->Write(header);
  ok = ok && Body([&ok, &out](std::string_view piece) { ok = ok && out->Write(piece); });
  ok = out->Close() && ok;
  return ok;
}

TDataOutcome TDataChecks::Run(const TSessionFacts& facts, const std::string& sender,
                              const std::vector<std::string>& recipients,
                              TReceivedMessage& message) {
  for (const auto& check : checks_) {
    TDataOutcome outcome = check->Check(facts, sender, recipients, message);
    if (outcome.Verdict != TDataVerdict::kAccept) return outcome;
  }
  return {};
}

}  // namespace pelmar
