// SEARCH programs: the keys a client gives, parsed once and tried on each
// message.
//
//   TSearchProgram::Parse(parser, charset, saved): the keys up to the end
//     of the command (all must hold), their strings in `charset`
//     (converted to UTF-8 here), "$" the UIDs of `saved`; false with the parser's error set for a
//     key that isn't known or is malformed, a string that isn't text of the charset, more than
//     kMaxKeys keys, or parentheses nested too deep.
//   Matches(message): whether the message meets every key, reading its
//     text from the message's source only as far as a key needs: the
//     header for the header keys and SENT*, the whole text for BODY and
//     TEXT. Texts are compared as IMAP does (mime/textsearch.h): decoded
//     (encoded words, transfer encodings, charsets) and with case folded.
//   UsesModSeq(): whether a MODSEQ key is present (the answer then carries
//     the highest modseq of the messages found).
//   KnownCharset(name): whether strings in that charset can be searched.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imapd/imapsequence.h"
#include "mime/textsearch.h"
#include "store/folderstate.h"

namespace pelmar {

class TImapParser;
class TMessageSource;

struct TSearchMessage {
  const TFolderMessage* Message;
  uint32_t Seq;
  uint32_t LargestSeq;
  uint32_t LargestUid;
  TMessageSource* Source;
};

class TSearchProgram {
 public:
  static constexpr size_t kMaxKeys = 256;

  bool Parse(TImapParser& parser, std::string_view charset, const std::vector<uint32_t>& saved);
  bool UsesModSeq() const { return usesModSeq_; }
  bool Matches(const TSearchMessage& message) const;

  struct TKey;

 private:
  bool ParseKey(TImapParser& parser, TKey& key);
  bool ParseList(TImapParser& parser, std::vector<TKey>& keys, bool inParens);
  // A string argument after a blank, in UTF-8.
  std::optional<std::string> Text(TImapParser& parser);
  bool Match(const TKey& key, const TSearchMessage& message) const;

  std::vector<TKey> keys_;
  std::string charset_;
  std::vector<uint32_t> saved_;
  size_t count_ = 0;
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
    kSaved,  // "$"
    kNone,   // matches nothing (RECENT, NEW: nothing is recent)
  };
  TKind Kind = TKind::kAll;
  unsigned Flag = 0;
  std::string Field;
  std::string Value;
  std::shared_ptr<const TTextMatcher> Matcher;
  uint64_t Number = 0;
  int64_t Day = 0;  // a calendar day, counted from 1 January 1970
  std::optional<TSequenceSet> Set;
  std::vector<TKey> Children;
};

bool KnownCharset(std::string_view name);

}  // namespace pelmar
