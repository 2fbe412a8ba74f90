// SEARCH programs: the keys a client gives, parsed once and tried on each
// message.
//
//   TSearchProgram::Parse(parser, out): the keys up to the end of the
//     command (all must hold); false with the parser's error set for a key
//     that isn't known or is malformed, for more than kMaxKeys keys, or
//     parentheses nested too deep.
//   NeedsText(): whether a key reads the message's text.
//   Matches(message): whether the message meets every key; `text` gives
//     its plain text when a key needs it.
//   UsesModSeq(): whether a MODSEQ key is present (the answer then carries
//     the highest modseq of the messages found).
// Texts are compared as substrings ignoring ASCII case, in the header
// field's unfolded value, the body after the header, or the whole message.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapd/imapsequence.h"
#include "store/folderstate.h"

namespace pelmar {

class TImapParser;

struct TSearchMessage {
  const TFolderMessage* Message;
  uint32_t Seq;
  uint32_t LargestSeq;
  uint32_t LargestUid;
  std::function<std::string_view()> Text;
};

class TSearchProgram {
 public:
  static constexpr size_t kMaxKeys = 256;

  bool Parse(TImapParser& parser);
  bool NeedsText() const { return needsText_; }
  bool UsesModSeq() const { return usesModSeq_; }
  bool Matches(const TSearchMessage& message) const;

  struct TKey;

 private:
  bool ParseKey(TImapParser& parser, TKey& key);
  bool ParseList(TImapParser& parser, std::vector<TKey>& keys, bool inParens);
  bool Match(const TKey& key, const TSearchMessage& message) const;

  std::vector<TKey> keys_;
  size_t count_ = 0;
  bool needsText_ = false;
  bool usesModSeq_ = false;
};

struct TSearchProgram::TKey {
  enum class TKind {
    kAll,
    kAnd,
    kOr,
    kNot,
    kFlagSet,
    kFlagClear,
    kKeyword,
    kUnkeyword,
    kLarger,
    kSmaller,
    kUids,
    kSeqs,
    kBefore,
    kOn,
    kSince,
    kSentBefore,
    kSentOn,
    kSentSince,
    kHeader,
    kBody,
    kText,
    kModSeq,
    kNone,  // matches nothing (RECENT, NEW: nothing is recent)
  };
  TKind Kind = TKind::kAll;
  unsigned Flag = 0;
  std::string Field;
  std::string Value;
  uint64_t Number = 0;
  int64_t Date = 0;
  std::optional<TSequenceSet> Set;
  std::vector<TKey> Children;
};

// Whether `needle` is in `haystack`, ignoring ASCII case.
bool ContainsIgnoringCase(std::string_view haystack, std::string_view needle);

}  // namespace pelmar
