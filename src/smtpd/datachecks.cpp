// The end-of-data checks and the message they look at. See datachecks.h.
#include "smtpd/datachecks.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "store/tmp.h"

namespace pelmar {

namespace {

// Holds a received message while checks look at it and change it, and runs those checks in order.
// Changes to header and body are only noted in memory; Commit writes them with the untouched rest
// to a spool file, makes that file the message and loads it again. Load must therefore come before
// anything that uses the fields or the body offset, and field indexes last only until the next
// Commit. A filter's edits work on a separate list of raw fields, which takes the place of the
// loaded ones once it was changed.
constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

TReceivedMessage::~TReceivedMessage() { DropRewritten(); }

void TReceivedMessage::DropRewritten() {
  // `spools_` is set together with `rewritten_`, so it is not null here. The name is not cleared:
  // the caller must replace it or be the destructor.
  if (!rewritten_.empty()) spools_->ReleaseSpool(rewritten_);
}

bool TReceivedMessage::Load() {
  const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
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
    // A message that starts with CR LF has no fields at all; its header is those two bytes.
    const size_t start = header_.compare(0, 2, "\r\n") == 0 ? 0 : std::string::npos;
    if (start == 0 || end != std::string::npos) {
      // Cuts off the body bytes read along with the last block: with the match at 4 the header is
      // 8 bytes long.
      header_.resize(start == 0 ? 2 : end + 4);
      complete = true;
      break;
    }
  }
  ::close(fd);
  // A file that ends without an empty line is accepted and treated as all header; only one over
  // the limit is refused.
  if (!complete && header_.size() > kMaxHeader) return false;
  THeaderSplit split = SplitHeader(header_);
  fields_ = std::move(split.Fields);
  bodyOffset_ = split.BodyOffset;
  return true;
}

bool TReceivedMessage::Body(const std::function<void(std::string_view)>& sink) const {
  if (body_) {
    // A replaced body of 150000 bytes goes out as 65536, 65536 and 18928. An empty one calls the
    // sink not once.
    for (size_t at = 0; at < body_->size(); at += kReadBlock)
      sink(std::string_view(*body_).substr(at, kReadBlock));
    return true;
  }
  const int fd = ::open(Path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string block(kReadBlock, '\0');
  off_t at = static_cast<off_t>(bodyOffset_);
  bool ok = true;
  for (;;) {
    const ssize_t got = ::pread(fd, block.data(), block.size(), at);
    if (got < 0) ok = false;
    if (got <= 0) break;
    // The piece points into a buffer that the next read overwrites, so a sink must copy what it
    // wants to keep.
    sink(std::string_view(block.data(), static_cast<size_t>(got)));
    at += got;
  }
  ::close(fd);
  return ok;
}

bool TReceivedMessage::Changed() const {
  // `body_` is tested for presence, not content: replacing the body with an empty one is a change.
  // Merely calling Current() is not.
  return !added_.empty() || !removed_.empty() || edited_ || body_;
}

std::string TReceivedMessage::HeaderText() const {
  std::string header;
  if (edited_) {
    for (const std::string& raw : *current_) header += raw;
  } else {
    // Backwards, so that the last added comes first: adding A and then B gives B, A and then the
    // loaded fields.
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) header += *it;
    for (size_t i = 0; i < fields_.size(); ++i)
      if (std::find(removed_.begin(), removed_.end(), i) == removed_.end())
        header += fields_[i].Raw;
  }
  // The empty line that ends the header, when there is one (a new body
  // needs one).
  const size_t fieldsEnd = fields_.empty() ? 0 : fields_.back().Offset + fields_.back().Raw.size();
  std::string end = header_.substr(fieldsEnd, bodyOffset_ - fieldsEnd);
  if (end.empty() && body_) end = "\r\n";
  return header + end;
}

bool TReceivedMessage::Commit(TTmp& tmp) {
  if (!Changed()) return true;
  // A spool file, as the message was received into: a new file per message
  // would cost an inode each.
  std::string path;
  std::unique_ptr<TTmpFile> out = tmp.CreateSpool(path);
  if (!out) return false;
  bool ok = out->Write(HeaderText());
  ok = ok && Body([&ok, &out](std::string_view piece) { ok = ok && out->Write(piece); });
  // Close stands first so that it runs even when a write has already failed.
  ok = out->Close() && ok;
  if (!ok) {
    tmp.ReleaseSpool(path);
    return false;
  }
  // The new text is the message from now on; the one it replaced goes.
  DropRewritten();
  // Switched only after the body was copied, because Body reads from Path(), which until now had
  // to name the old file.
  rewritten_ = path;
  spools_ = &tmp;
  added_.clear();
  removed_.clear();
  current_.reset();
  edited_ = false;
  body_.reset();
  // Header, fields and body offset still describe the old file and have to be read again from the
  // new one.
  return Load();
}

const std::vector<std::string>& TReceivedMessage::Current() {
  // Built at the first call from the additions and removals noted so far, then kept and edited in
  // place until Commit drops it.
  if (!current_) {
    current_.emplace();
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) current_->push_back(*it);
    for (size_t i = 0; i < fields_.size(); ++i)
      if (std::find(removed_.begin(), removed_.end(), i) == removed_.end())
        current_->emplace_back(fields_[i].Raw);
  }
  return *current_;
}

void TReceivedMessage::AppendField(std::string raw) {
  Current();
  current_->push_back(std::move(raw));
  edited_ = true;
}

void TReceivedMessage::InsertField(size_t position, std::string raw) {
  Current();
  // A position past the end is cut to the size: 9 in a list of 3 fields appends.
  current_->insert(current_->begin() + static_cast<long>(std::min(position, current_->size())),
                   std::move(raw));
  edited_ = true;
}

void TReceivedMessage::ReplaceField(size_t position, std::string raw) {
  Current();
  if (position >= current_->size()) return;
  // Deleting moves the later fields down by one, so a filter that deletes several must allow for
  // that or go from the end.
  if (raw.empty()) current_->erase(current_->begin() + static_cast<long>(position));
  else (*current_)[position] = std::move(raw);
  edited_ = true;
}

void TReceivedMessage::ReplaceBody(std::string body) { body_ = std::move(body); }

TDataOutcome TDataChecks::Run(const TSessionFacts& facts, const std::string& sender,
                              const std::vector<std::string>& recipients, TReceivedMessage& message,
                              std::string* summary) {
  TDataOutcome held;
  for (const auto& check : checks_) {
    TDataOutcome outcome = check->Check(facts, sender, recipients, message);
    // Asked right after Check, as the summary is about the last message. Checks a and b telling x
    // and y give "a=x b=y".
    if (summary != nullptr && !check->Summary().empty()) {
      if (!summary->empty()) summary->push_back(' ');
      *summary += check->Name() + "=" + check->Summary();
    }
    if (outcome.Verdict == TDataVerdict::kQuarantine) {
      // Held back rather than returned, so later checks still run and a refusal or discard by one
      // of them wins. Of two quarantines the later is returned.
      held = std::move(outcome);
      continue;
    }
    if (outcome.Verdict != TDataVerdict::kAccept) return outcome;
  }
  return held;
}

}  // namespace pelmar
