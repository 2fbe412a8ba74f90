// The IMAP commands that look for messages: SEARCH (with the ESEARCH
// results of RETURN) and SORT.
#include <algorithm>

#include "foundation/format.h"
#include "imapd/imapsearch.h"
#include "imapd/imapselected.h"
#include "imapd/imapsequence.h"
#include "imapd/imapserver.h"
#include "imapd/imapsort.h"
#include "imapd/imapsource.h"

namespace pelmar {

namespace {

// What a SEARCH RETURN (...) asks for.
struct TSearchReturn {
  // Several of these can be set at once; Search reads them together to decide both what to answer
  // and what to keep.
  bool Min = false;
  bool Max = false;
  bool All = false;
  bool Count = false;
  bool Save = false;  // kept for "$"
};

// "RETURN (MIN MAX ...)"; none with the parser's error set for an option
// we don't have. An empty list means ALL.
std::optional<TSearchReturn> ParseReturn(TImapParser& parser) {
  // The caller has already consumed the word RETURN, so the blank before the list comes next.
  TSearchReturn r;
  if (!parser.Space() || !parser.Take('(')) {
    parser.Fail("Expected search return options");
    return std::nullopt;
  }
  if (parser.Take(')')) {
    r.All = true;
    return r;
  }
  do {
    std::optional<std::string> word = parser.Atom();
    // A missing word becomes empty text, which matches no option, so "(MIN )" is refused as
    // unknown.
    const std::string w = word.value_or("");
    if (SameWord(w, "MIN")) r.Min = true;
    else if (SameWord(w, "MAX")) r.Max = true;
    else if (SameWord(w, "ALL")) r.All = true;
    else if (SameWord(w, "COUNT")) r.Count = true;
    else if (SameWord(w, "SAVE")) r.Save = true;
    else {
      parser.Fail("Unknown search return option " + w);
      return std::nullopt;
    }
  } while (parser.Space());
  if (!parser.Take(')')) {
    parser.Fail("Expected ')'");
    return std::nullopt;
  }
  return r;
}

// Probes with a second parser over the unread text, so neither the position nor the error of the
// caller's parser changes.
bool NextWordIs(const TImapParser& parser, std::string_view word) {
  TImapParser probe(parser.Rest());
  std::optional<std::string> next = probe.Atom();
  return next && SameWord(*next, word);
}

}  // namespace

std::optional<std::string> TImapServer::SearchCharset(TCommand& c, bool required) {
  if (!required) {
    // Without the word CHARSET nothing is consumed, and the position stays at the first search
    // key.
    if (!NextWordIs(c.Args, "CHARSET")) return std::string("UTF-8");
    // NextWordIs only looked ahead; this takes the word for real.
    c.Args.Atom();
    if (!c.Args.Space()) {
      c.Result = "BAD Expected a charset";
      return std::nullopt;
    }
  }
  std::optional<std::string> charset = c.Args.AString();
  // The blank is consumed here, so that FindMessages starts right at the first search key.
  if (!charset || !c.Args.Space()) {
    c.Result = "BAD Expected a charset and search keys";
    return std::nullopt;
  }
  if (!KnownCharset(*charset)) {
    c.Result =
        "NO [BADCHARSET (UTF-8 US-ASCII ISO-2022-JP SHIFT_JIS EUC-JP ISO-8859-1)] "
        "Charset not supported";
    return std::nullopt;
  }
  return charset;
}

bool TImapServer::FindMessages(TCommand& c, std::string_view charset, std::vector<uint32_t>& found,
                               bool& usesModSeq) {
  TSearchProgram program;
  // saved_ is passed in so that the keys can refer to the result an earlier SAVE kept.
  if (!program.Parse(c.Args, charset, saved_)) {
    c.Result = "BAD Bad search program";
    return false;
  }
  usesModSeq = program.UsesModSeq();
  const std::vector<uint32_t>& uids = selected_->Uids();
  for (size_t i = 0; i < uids.size(); ++i) {
    const TFolderMessage* m = selected_->Message(uids[i]);
    // A UID without a message is skipped, but the numbers of those after it don't move, since they
    // come from the position in the list.
    if (m == nullptr) continue;
    TMessageSource source(selected_->Box(), *m, selected_->Headers());
    const TSearchMessage s{m, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(uids.size()),
                           uids.back(), &source};
    // Sequence numbers are collected in ascending order, which Search relies on when it takes the
    // first and last as MIN and MAX.
    if (program.Matches(s)) found.push_back(static_cast<uint32_t>(i + 1));
  }
  return true;
}

// Returns true on each path, even for bad arguments: the outcome for the client stands in
// c.Result.
bool TImapServer::Search(TCommand& c) {
  if (!c.Args.Space()) {
    c.Result = "BAD Expected search keys";
    return true;
  }
  std::optional<TSearchReturn> ret;
  // IMAP4rev2 answers every search with ESEARCH.
  if (enabled_.Rev2) ret = TSearchReturn{false, false, true, false, false};
  if (NextWordIs(c.Args, "RETURN")) {
    c.Args.Atom();
    // Explicit options replace the IMAP4rev2 default as a whole, so RETURN (COUNT) doesn't also
    // list the matches.
    ret = ParseReturn(c.Args);
    if (!ret || !c.Args.Space()) {
      c.Result = "BAD Bad search return options";
      return true;
    }
  }
  std::optional<std::string> charset = SearchCharset(c, false);
  std::vector<uint32_t> found;
  bool usesModSeq = false;
  if (!charset || !FindMessages(c, *charset, found, usesModSeq)) {
    // A failed search that asked for SAVE empties the kept result, so "$" can't go on naming the
    // messages of an earlier search.
    if (ret && ret->Save) saved_.clear();
    return true;
  }
  // Using a mod-sequence in the search turns CONDSTORE on for the session, just as enabling it
  // would.
  if (usesModSeq) enabled_.CondStore = true;
  const std::vector<uint32_t>& uids = selected_->Uids();
  if (ret && ret->Save) {
    // With MIN or MAX alone only those are kept.
    saved_.clear();
    // With matches 2, 5 and 9, RETURN (SAVE MIN MAX) keeps only 2 and 9; adding COUNT or ALL keeps
    // all three. UIDs are stored, because sequence numbers shift when messages are removed.
    const bool ends = (ret->Min || ret->Max) && !ret->All && !ret->Count;
    for (size_t i = 0; i < found.size(); ++i)
      if (!ends || (ret->Min && i == 0) || (ret->Max && i + 1 == found.size()))
        saved_.push_back(uids[found[i] - 1]);
    // SAVE alone asks for nothing else.
    if (!ret->Min && !ret->Max && !ret->All && !ret->Count) {
      // Leaves before any untagged line is sent.
      c.Result = c.Uid ? "OK UID SEARCH completed" : "OK SEARCH completed";
      return true;
    }
  }
  std::vector<uint32_t> values;
  uint64_t highest = 0;
  for (uint32_t seq : found) {
    // Sequence numbers start at 1 and the list at 0, hence seq - 1.
    values.push_back(c.Uid ? uids[seq - 1] : seq);
    if (const TFolderMessage* m = selected_->Message(uids[seq - 1]))
      highest = std::max(highest, m->ModSeq);
  }
  if (!ret) {
    std::string line = "SEARCH";
    // With no match the line is just "SEARCH", which still tells the client that the result is
    // empty.
    for (uint32_t v : values) line += " " + std::to_string(v);
    if (usesModSeq && !values.empty())
      line += Format(" (MODSEQ %llu)", static_cast<unsigned long long>(highest));
    Untagged(line);
  } else {
    std::string line = "ESEARCH (TAG \"" + c.Tag + "\")";
    if (c.Uid) line += " UID";
    if (!values.empty()) {
      // The values are ascending; MIN and MAX are its ends.
      if (ret->Min) line += " MIN " + std::to_string(values.front());
      if (ret->Max) line += " MAX " + std::to_string(values.back());
    }
    // COUNT is written even when it is 0, while MIN, MAX and ALL are left out of an empty result.
    // For tag a1 and matches 2, 5 and 9, RETURN (MIN COUNT) gives: ESEARCH (TAG "a1") MIN 2 COUNT
    // 3.
    if (ret->Count) line += " COUNT " + std::to_string(values.size());
    if (ret->All && !values.empty()) line += " ALL " + SequenceText(values);
    if (usesModSeq && !values.empty())
      line += Format(" MODSEQ %llu", static_cast<unsigned long long>(highest));
    Untagged(line);
  }
  c.Result = c.Uid ? "OK UID SEARCH completed" : "OK SEARCH completed";
  return true;
}

bool TImapServer::Sort(TCommand& c) {
  std::vector<TSortKey> keys;
  // The order is fixed: sort keys, charset, search keys, with a blank between them. Unlike in
  // SEARCH, the charset must be given, hence `true` below.
  if (!c.Args.Space() || !ParseSortKeys(c.Args, keys) || !c.Args.Space()) {
    c.Result = "BAD Bad sort keys";
    return true;
  }
  std::optional<std::string> charset = SearchCharset(c, true);
  std::vector<uint32_t> found;
  bool usesModSeq = false;
  // Whichever of the two calls failed has already put its answer in c.Result.
  if (!charset || !FindMessages(c, *charset, found, usesModSeq)) return true;
  const std::vector<uint32_t>& uids = selected_->Uids();
  std::vector<TSortEntry> entries;
  for (uint32_t seq : found) {
    const TFolderMessage* m = selected_->Message(uids[seq - 1]);
    if (m == nullptr) continue;
    TMessageSource source(selected_->Box(), *m, selected_->Headers());
    // The entry is built once per message, before sorting, from the keys the client named; it
    // carries the UID, sequence number and mod-sequence used for the answer.
    entries.push_back(TSortEntry::Of(keys, seq, *m, source));
  }
  SortEntries(keys, entries);
  std::string line = "SORT";
  uint64_t highest = 0;
  for (const TSortEntry& e : entries) {
    // The numbers are listed one by one in sorted order; joining them into ranges would lose that
    // order.
    line += " " + std::to_string(c.Uid ? e.Uid : e.Seq);
    highest = std::max(highest, e.ModSeq);
  }
  if (usesModSeq && !entries.empty())
    line += Format(" (MODSEQ %llu)", static_cast<unsigned long long>(highest));
  // Sent even when nothing matched, as a bare "SORT".
  Untagged(line);
  c.Result = c.Uid ? "OK UID SORT completed" : "OK SORT completed";
  return true;
}

}  // namespace pelmar
