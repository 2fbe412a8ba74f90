// SEARCH programs: see imapsearch.h.
#include "imapd/imapsearch.h"

#include <algorithm>
#include <cctype>

#include "imapd/imapdate.h"
#include "imapd/imapparser.h"
#include "imapd/imapsource.h"
#include "mime/charset.h"

namespace pelmar {

namespace {

using TKey = TSearchProgram::TKey;
using TKind = TKey::TKind;

// A word that tests one flag bit: ParseKey makes kFlagSet of it when Set is true and kFlagClear
// otherwise, so SEEN and UNSEEN share a Flag and differ only there. Name must be in upper case, as
// the client's word is upper-cased before the comparison.
struct TFlagKey {
  const char* Name;
  unsigned Flag;
  bool Set;
};
constexpr TFlagKey kFlagKeys[] = {
    {"ANSWERED", kFlagAnswered, true},  {"DELETED", kFlagDeleted, true},
    {"DRAFT", kFlagDraft, true},        {"FLAGGED", kFlagFlagged, true},
    {"SEEN", kFlagSeen, true},          {"UNANSWERED", kFlagAnswered, false},
    {"UNDELETED", kFlagDeleted, false}, {"UNDRAFT", kFlagDraft, false},
    {"UNFLAGGED", kFlagFlagged, false}, {"UNSEEN", kFlagSeen, false},
};

struct TDateKey {
  const char* Name;
  TKind Kind;
};
constexpr TDateKey kDateKeys[] = {
    {"BEFORE", TKind::kBefore}, {"ON", TKind::kOn},
    {"SINCE", TKind::kSince},   {"SENTBEFORE", TKind::kSentBefore},
    {"SENTON", TKind::kSentOn}, {"SENTSINCE", TKind::kSentSince},
};

// These words serve as the header field name as well: ParseKey copies the matched entry into
// Field, so a word whose field has another name can't be added here.
constexpr const char* kHeaderKeys[] = {"FROM", "TO", "CC", "BCC", "SUBJECT"};

// Compares whole days, so the time of day plays no part. With a key day of 100, kBefore holds for
// 99, kOn for 100, and the default branch, which serves kSince and kSentSince, for 100 and later.
// A new date kind without a case of its own would fall into that branch.
bool DayMatches(TKind kind, int64_t day, int64_t keyDay) {
  switch (kind) {
    case TKind::kBefore:
    case TKind::kSentBefore:
      return day < keyDay;
    case TKind::kOn:
    case TKind::kSentOn:
      return day == keyDay;
    default:
      return day >= keyDay;
  }
}

}  // namespace

// Tries the conversion on one letter instead of keeping a list of names, so the answer agrees with
// what Text can convert later.
bool KnownCharset(std::string_view name) { return !name.empty() && ToUtf8("a", name).has_value(); }

// Fills the program once: keys_, count_ and usesModSeq_ are added to and not reset here, so each
// command needs a fresh object. The saved UIDs are copied and have to be ascending, as Match looks
// them up by binary search.
bool TSearchProgram::Parse(TImapParser& parser, std::string_view charset,
                           const std::vector<uint32_t>& saved) {
  charset_ = charset;
  saved_ = saved;
  return ParseList(parser, keys_, false);
}

// Reads keys with blanks between them and leaves a closing parenthesis for ParseKey to take. At
// the top level the list has to run to the end of the command: after the last key Space fails and
// AtEnd decides, so a stray parenthesis is refused.
bool TSearchProgram::ParseList(TImapParser& parser, std::vector<TKey>& keys, bool inParens) {
  do {
    TKey key;
    if (!ParseKey(parser, key)) return false;
    keys.push_back(std::move(key));
    if (inParens && parser.Peek(')')) return true;
  } while (parser.Space());
  return !keys.empty() && (inParens || parser.AtEnd());
}

std::optional<std::string> TSearchProgram::Text(TImapParser& parser) {
  std::optional<std::string> raw = parser.Space() ? parser.AString() : std::nullopt;
  if (!raw) {
    parser.Fail("Bad search text");
    return std::nullopt;
  }
  std::optional<std::string> text = ToUtf8(*raw, charset_);
  if (!text) parser.Fail("Search text is not valid " + charset_);
  return text;
}

// Reads one key with its arguments, calling itself for NOT and OR and going through ParseList for
// parentheses. Match relies on the shape set up here and dereferences without a test: kNot has one
// child, kOr two, the set kinds a Set and the text kinds a Matcher.
bool TSearchProgram::ParseKey(TImapParser& parser, TKey& key) {
  // Counts keys at every depth, so NOT SEEN uses two. This also bounds the recursion of NOT and
  // OR, which don't pass through parser.Enter as parentheses do.
  if (++count_ > kMaxKeys) {
    parser.Fail("Too many search keys");
    return false;
  }
  if (parser.Take('(')) {
    if (!parser.Enter()) return false;
    key.Kind = TKind::kAnd;
    if (!ParseList(parser, key.Children, true) || !parser.Take(')')) return false;
    parser.Leave();
    return true;
  }
  if (parser.Take('$')) {
    key.Kind = TKind::kSaved;
    return true;
  }
  // A leading digit or * means message numbers; UIDs come after the word UID. AtEnd has to be
  // tested before Rest()[0], which needs at least one character.
  if (parser.Peek('*') ||
      (!parser.AtEnd() && std::isdigit(static_cast<unsigned char>(parser.Rest()[0])))) {
    std::optional<std::string> text = parser.SequenceSet();
    key.Kind = TKind::kSeqs;
    key.Set = text ? TSequenceSet::Parse(*text) : std::nullopt;
    if (!key.Set) parser.Fail("Bad sequence set");
    return key.Set.has_value();
  }
  std::optional<std::string> word = parser.Name();
  if (!word) {
    parser.Fail("Bad search key");
    return false;
  }
  std::string name = *word;
  std::transform(name.begin(), name.end(), name.begin(), ::toupper);
  auto number = [&]() -> std::optional<uint64_t> {
    if (!parser.Space()) return std::nullopt;
    return parser.Number64();
  };
  auto matcher = [&](std::optional<std::string> text) {
    if (text) key.Matcher = std::make_shared<TTextMatcher>(*text);
    return text.has_value();
  };
  if (name == "ALL") {
    key.Kind = TKind::kAll;
    return true;
  }
  for (const TFlagKey& f : kFlagKeys) {
    if (name == f.Name) {
      key.Kind = f.Set ? TKind::kFlagSet : TKind::kFlagClear;
      key.Flag = f.Flag;
      return true;
    }
  }
  if (name == "NEW" || name == "RECENT") {
    key.Kind = TKind::kNone;
    return true;
  }
  if (name == "OLD") {
    key.Kind = TKind::kAll;
    return true;
  }
  if (name == "KEYWORD" || name == "UNKEYWORD") {
    key.Kind = name == "KEYWORD" ? TKind::kKeyword : TKind::kUnkeyword;
    std::optional<std::string> flag = parser.Space() ? parser.Flag() : std::nullopt;
    if (!flag) parser.Fail("Bad keyword");
    key.Value = flag.value_or("");
    return flag.has_value();
  }
  if (name == "LARGER" || name == "SMALLER") {
    key.Kind = name == "LARGER" ? TKind::kLarger : TKind::kSmaller;
    std::optional<uint64_t> n = number();
    if (!n) parser.Fail("Bad number");
    key.Number = n.value_or(0);
    return n.has_value();
  }
  if (name == "MODSEQ") {
    key.Kind = TKind::kModSeq;
    usesModSeq_ = true;
    if (!parser.Space()) return false;
    // An optional entry name and type before the number.
    if (parser.Peek('"')) {
      std::optional<std::string> type;
      // The entry name and its type are checked for form and then dropped: the number is compared
      // with the message's one ModSeq whatever entry was named.
      if (!parser.Quoted() || !parser.Space() || !(type = parser.Atom()) || !parser.Space() ||
          !(SameWord(*type, "priv") || SameWord(*type, "shared") || SameWord(*type, "all"))) {
        parser.Fail("Bad MODSEQ entry");
        return false;
      }
    }
    std::optional<uint64_t> n = parser.Number64();
    if (!n) parser.Fail("Bad modification sequence");
    key.Number = n.value_or(0);
    return n.has_value();
  }
  if (name == "UID") {
    key.Kind = TKind::kUids;
    if (parser.Rest().starts_with(" $")) {
      parser.Space();
      parser.Take('$');
      key.Kind = TKind::kSaved;
      return true;
    }
    std::optional<std::string> text = parser.Space() ? parser.SequenceSet() : std::nullopt;
    key.Set = text ? TSequenceSet::Parse(*text) : std::nullopt;
    if (!key.Set) parser.Fail("Bad UID set");
    return key.Set.has_value();
  }
  for (const TDateKey& d : kDateKeys) {
    if (name != d.Name) continue;
    key.Kind = d.Kind;
    std::optional<std::string> text = parser.Space() ? parser.AString() : std::nullopt;
    std::optional<int64_t> when = text ? ParseImapDate(*text) : std::nullopt;
    // Without a text there is no date either, so `text` holds a value wherever its find is
    // reached. A value with a blank in it, such as a day followed by a time, is refused, as these
    // keys compare days.
    if (!when || text->find(' ') != std::string::npos) {
      parser.Fail("Bad date");
      return false;
    }
    key.Day = LocalDay(*when);
    return true;
  }
  for (const char* h : kHeaderKeys) {
    if (name != h) continue;
    key.Kind = TKind::kHeader;
    key.Field = h;
    return matcher(Text(parser));
  }
  if (name == "HEADER") {
    key.Kind = TKind::kHeader;
    std::optional<std::string> field = parser.Space() ? parser.AString() : std::nullopt;
    if (!field || field->empty()) {
      parser.Fail("Bad search header");
      return false;
    }
    key.Field = *field;
    return matcher(Text(parser));
  }
  if (name == "BODY" || name == "TEXT") {
    key.Kind = name == "BODY" ? TKind::kBody : TKind::kText;
    return matcher(Text(parser));
  }
  if (name == "NOT") {
    key.Kind = TKind::kNot;
    key.Children.resize(1);
    return parser.Space() && ParseKey(parser, key.Children[0]);
  }
  if (name == "OR") {
    key.Kind = TKind::kOr;
    // Both children exist before the first is parsed: ParseKey fills them in place, and growing
    // the vector in between could move them.
    key.Children.resize(2);
    return parser.Space() && ParseKey(parser, key.Children[0]) && parser.Space() &&
           ParseKey(parser, key.Children[1]);
  }
  parser.Fail("Unknown search key " + *word);
  return false;
}

// An AND over the top-level keys in the order given that stops at the first failure, so a BODY key
// after a flag key costs nothing for a message the flag rules out.
bool TSearchProgram::Matches(const TSearchMessage& message) const {
  return std::all_of(keys_.begin(), keys_.end(),
                     [&](const TKey& key) { return Match(key, message); });
}

bool TSearchProgram::Match(const TKey& key, const TSearchMessage& s) const {
  const TFolderMessage& m = *s.Message;
  TMessageSource& source = *s.Source;
  switch (key.Kind) {
    case TKind::kAll:
      return true;
    case TKind::kNone:
      return false;
    case TKind::kAnd:
      return std::all_of(key.Children.begin(), key.Children.end(),
                         [&](const TKey& k) { return Match(k, s); });
    case TKind::kOr:
      return Match(key.Children[0], s) || Match(key.Children[1], s);
    case TKind::kNot:
      return !Match(key.Children[0], s);
    case TKind::kFlagSet:
      return (m.Flags & key.Flag) != 0;
    case TKind::kFlagClear:
      return (m.Flags & key.Flag) == 0;
    case TKind::kKeyword:
    case TKind::kUnkeyword: {
      bool has = std::any_of(m.Keywords.begin(), m.Keywords.end(),
                             [&](const std::string& k) { return SameWord(k, key.Value); });
      return has == (key.Kind == TKind::kKeyword);
    }
    case TKind::kLarger:
      // Both bounds are strict: a message of exactly 1000 bytes is neither LARGER 1000 nor SMALLER
      // 1000.
      return m.Size > key.Number;
    case TKind::kSmaller:
      return m.Size < key.Number;
    case TKind::kUids:
      return key.Set->Contains(m.Uid, s.LargestUid);
    case TKind::kSeqs:
      return key.Set->Contains(s.Seq, s.LargestSeq);
    case TKind::kModSeq:
      // The given value itself is included, unlike CHANGEDSINCE in FETCH, which wants a greater
      // one.
      return m.ModSeq >= key.Number;
    case TKind::kSaved:
      return std::binary_search(saved_.begin(), saved_.end(), m.Uid);
    case TKind::kBefore:
    case TKind::kOn:
    case TKind::kSince:
      return DayMatches(key.Kind, LocalDay(m.Arrived), key.Day);
    case TKind::kSentBefore:
    case TKind::kSentOn:
    case TKind::kSentSince: {
      // A message without a readable Date counts as sent when it arrived.
      const TMimeField* date = source.HeaderPart().Field("Date");
      std::optional<int64_t> day = date ? HeaderDay(date->value) : std::nullopt;
      return DayMatches(key.Kind, day.value_or(LocalDay(m.Arrived)), key.Day);
    }
    case TKind::kHeader:
      return source.HeaderHolds(key.Field, *key.Matcher);
    case TKind::kBody:
      return BodyContains(source.Text(), source.Structure(), *key.Matcher);
    case TKind::kText:
      return TextContains(source.Text(), source.Structure(), *key.Matcher);
  }
  return false;
}

}  // namespace pelmar
