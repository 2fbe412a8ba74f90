// SORT: see imapsort.h.
#include "imapd/imapsort.h"

#include <algorithm>

#include "foundation/asciicase.h"
#include "imapd/imapdate.h"
#include "imapd/imapparser.h"
#include "imapd/imapsource.h"
#include "mime/address.h"
#include "mime/encodedword.h"
#include "mime/textsearch.h"

namespace pelmar {

namespace {

// Turns the sort keys of a client into an order of messages. The key list is parsed first, then
// each message gets an entry holding the values those keys compare, and the sort works on the
// entries alone, so no message is read while sorting. Text values are decoded and put in one case
// when the entry is made, which lets the comparison be a plain one of strings. The same keys must
// serve for making the entries and for sorting them: a text key left out at the first step
// compares as empty everywhere.
constexpr size_t kMaxSortKeys = 16;
// Sizes Texts so that a kind can be its index. It rests on kDisplayTo being the last enumerator;
// one added after it would index past the end.
constexpr size_t kKinds = static_cast<size_t>(TSortKind::kDisplayTo) + 1;

struct TSortName {
  const char* Name;
  TSortKind Kind;
};
constexpr TSortName kSortNames[] = {
    {"ARRIVAL", TSortKind::kArrival},
    {"CC", TSortKind::kCc},
    {"DATE", TSortKind::kDate},
    {"FROM", TSortKind::kFrom},
    {"SIZE", TSortKind::kSize},
    {"SUBJECT", TSortKind::kSubject},
    {"TO", TSortKind::kTo},
    {"DISPLAYFROM", TSortKind::kDisplayFrom},
    {"DISPLAYTO", TSortKind::kDisplayTo},
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The min keeps the subtraction from wrapping when `at` lies past the end, and the size test comes
// first because substr throws for such a position.
bool StartsNoCase(std::string_view text, size_t at, std::string_view word) {
  return text.size() - std::min(at, text.size()) >= word.size() &&
         SameWord(text.substr(at, word.size()), word);
}

// "[...]" and the blanks after it, at `at`: its length, or 0.
size_t BlobLength(std::string_view s, size_t at) {
  // In "[list] Hi" the blob is 7 long, its blank included. A second '[' before the ']' means there
  // is no blob.
  if (at >= s.size() || s[at] != '[') return 0;
  size_t end = at + 1;
  while (end < s.size() && s[end] != ']' && s[end] != '[') ++end;
  if (end >= s.size() || s[end] != ']') return 0;
  ++end;
  while (end < s.size() && IsBlank(s[end])) ++end;
  return end - at;
}

// A leader: blanks, or blobs then "re", "fw" or "fwd", blanks, a blob and
// ":"; its length, or 0.
size_t LeaderLength(std::string_view s) {
  // Takes one blank at a time; BaseSubject calls again until nothing is left to take.
  if (!s.empty() && IsBlank(s[0])) return 1;
  size_t at = 0;
  while (size_t blob = BlobLength(s, at)) at += blob;
  // "fwd" is tried before "fw", or "Fwd:" would stop at its 'd', where the ':' is expected. The
  // ':' also decides for whole words: "Regards" begins with "re" but yields 0.
  if (StartsNoCase(s, at, "re")) at += 2;
  else if (StartsNoCase(s, at, "fwd")) at += 3;
  else if (StartsNoCase(s, at, "fw")) at += 2;
  else return 0;
  while (at < s.size() && IsBlank(s[at])) ++at;
  at += BlobLength(s, at);
  return at < s.size() && s[at] == ':' ? at + 1 : 0;
}

// The first mailbox of an address field: its local part, or its display
// name (decoded) for the DISPLAY keys, the address when it has none.
std::string AddressKey(const TMimePart& header, const char* field, bool display) {
  const TMimeField* f = header.Field(field);
  if (f == nullptr) return {};
  for (const TMailAddress& a : ParseAddressList(f->value)) {
    // Other kinds of address are passed over, so the key comes from the first real mailbox even
    // when something else precedes it.
    if (a.kind != TAddressKind::kMailbox) continue;
    if (!display) return AsciiUpper(a.mailbox);
    if (a.hasName && !a.name.empty()) return FoldCase(DecodeHeaderText(a.name));
    return FoldCase(a.mailbox + (a.hasHost ? "@" + a.host : ""));
  }
  return {};
}

std::string TextKey(TSortKind kind, const TMimePart& header) {
  switch (kind) {
    case TSortKind::kSubject: {
      const TMimeField* f = header.Field("Subject");
      // The case is folded here, since BaseSubject returns what it leaves in the case it was
      // written in.
      return f ? AsciiUpper(BaseSubject(f->value)) : std::string();
    }
    case TSortKind::kFrom:
      return AddressKey(header, "From", false);
    case TSortKind::kTo:
      return AddressKey(header, "To", false);
    case TSortKind::kCc:
      return AddressKey(header, "Cc", false);
    case TSortKind::kDisplayFrom:
      return AddressKey(header, "From", true);
    case TSortKind::kDisplayTo:
      return AddressKey(header, "To", true);
    default:
      return {};
  }
}

int Compare(const TSortKey& key, const TSortEntry& a, const TSortEntry& b) {
  // Compares with < instead of subtracting, which could overflow for times and wrap around for the
  // unsigned sizes.
  auto order = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  switch (key.Kind) {
    case TSortKind::kArrival:
      return order(a.Arrival, b.Arrival);
    case TSortKind::kDate:
      return order(a.Date, b.Date);
    case TSortKind::kSize:
      return order(a.Size, b.Size);
    default: {
      const size_t i = static_cast<size_t>(key.Kind);
      return a.Texts[i].compare(b.Texts[i]) < 0 ? -1 : a.Texts[i] == b.Texts[i] ? 0 : 1;
    }
  }
}

}  // namespace

std::string BaseSubject(std::string_view raw) {
  // Decoded, every run of blanks and line breaks one blank.
  std::string s;
  // A folded line such as "a", CR LF, blank, "b" becomes "a b": CR turns into a blank, and LF and
  // the blank after it are skipped.
  for (char c : DecodeHeaderText(raw)) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
    if (c == ' ' && !s.empty() && s.back() == ' ') continue;
    s += c;
  }
  // Each round strips both ends, then unwraps one "[fwd: ...]" and starts over, as the inside may
  // have leaders and trailers of its own. "[fwd: Re: Hi (fwd)]" is unwrapped to " Re: Hi (fwd)",
  // and the next round leaves "Hi". Every repeat shortens the string, so the loop ends.
  while (true) {
    // Trailers: blanks and "(fwd)".
    while (true) {
      if (!s.empty() && s.back() == ' ') s.pop_back();
      else if (s.size() >= 5 && SameWord(std::string_view(s).substr(s.size() - 5), "(fwd)"))
        s.resize(s.size() - 5);
      else break;
    }
    // Leaders, and a blob before the rest of the subject.
    while (true) {
      if (size_t leader = LeaderLength(s)) {
        s.erase(0, leader);
        continue;
      }
      const size_t blob = BlobLength(s, 0);
      // A blob that is the whole subject stays, so "[list]" doesn't become empty, and a "[fwd:
      // ...]" wrapper survives to be unwrapped below.
      if (blob != 0 && blob < s.size()) {
        s.erase(0, blob);
        continue;
      }
      break;
    }
    // The match guarantees five characters and the ']' a sixth, so size() - 6 can't wrap; "[fwd:]"
    // gives an empty subject.
    if (StartsNoCase(s, 0, "[fwd:") && s.back() == ']') {
      s = s.substr(5, s.size() - 6);
      continue;
    }
    return s;
  }
}

bool ParseSortKeys(TImapParser& parser, std::vector<TSortKey>& keys) {
  if (!parser.Take('(')) {
    parser.Fail("Expected sort keys");
    return false;
  }
  do {
    TSortKey key;
    std::optional<std::string> word = parser.Atom();
    if (word && SameWord(*word, "REVERSE")) {
      key.Reverse = true;
      // REVERSE holds for the one key after it: "(REVERSE DATE SUBJECT)" reverses DATE only. With
      // no key after it the word is none, and the search below fails.
      word = parser.Space() ? parser.Atom() : std::nullopt;
    }
    const TSortName* known = nullptr;
    for (const TSortName& n : kSortNames)
      if (word && SameWord(*word, n.Name)) known = &n;
    if (known == nullptr || keys.size() >= kMaxSortKeys) {
      parser.Fail("Bad sort key");
      return false;
    }
    key.Kind = known->Kind;
    keys.push_back(key);
  } while (parser.Space());
  return parser.Take(')');
}

TSortEntry TSortEntry::Of(const std::vector<TSortKey>& keys, uint32_t seq,
                          const TFolderMessage& message, TMessageSource& source) {
  TSortEntry e;
  e.Seq = seq;
  e.Uid = message.Uid;
  e.ModSeq = message.ModSeq;
  e.Arrival = message.Arrived;
  e.Size = message.Size;
  // The default for DATE; the loop replaces it only when DATE is among the keys.
  e.Date = message.Arrived;
  e.Texts.resize(kKinds);
  // The header is asked for only by DATE and the text keys, so sorting by ARRIVAL or SIZE opens no
  // message file.
  for (const TSortKey& key : keys) {
    if (key.Kind == TSortKind::kDate) {
      // A message whose Date can't be read counts as sent when it arrived.
      const TMimeField* date = source.HeaderPart().Field("Date");
      std::optional<int64_t> when = date ? ParseHeaderDate(date->value) : std::nullopt;
      e.Date = when.value_or(message.Arrived);
    } else if (key.Kind != TSortKind::kArrival && key.Kind != TSortKind::kSize) {
      e.Texts[static_cast<size_t>(key.Kind)] = TextKey(key.Kind, source.HeaderPart());
    }
  }
  return e;
}

void SortEntries(const std::vector<TSortKey>& keys, std::vector<TSortEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [&](const TSortEntry& a, const TSortEntry& b) {
    // The first key that tells the two apart decides, and REVERSE turns only that key's result.
    // Ties still go by ascending sequence number: with REVERSE SIZE, messages 1, 2 and 3 of sizes
    // 10, 20 and 10 come out as 2, 1, 3.
    for (const TSortKey& key : keys) {
      const int order = Compare(key, a, b);
      if (order != 0) return key.Reverse ? order > 0 : order < 0;
    }
    return a.Seq < b.Seq;
  });
}

}  // namespace pelmar
