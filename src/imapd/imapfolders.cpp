// The IMAP commands on folders: CREATE, DELETE, RENAME, SUBSCRIBE, LIST,
// LSUB, STATUS, APPEND, COPY and MOVE.
#include <algorithm>
#include <ctime>
#include <random>

#include "foundation/date.h"
#include "foundation/format.h"
#include "foundation/log.h"
#include "imapd/imapflags.h"
#include "imapd/imapdate.h"
#include "imapd/imapnames.h"
#include "imapd/imapselected.h"
#include "imapd/imapsequence.h"
#include "imapd/imapserver.h"
#include "mail/mail.h"
#include "store/mailbox.h"
#include "store/savedcopies.h"
#include "store/storedtext.h"
#include "store/storefile.h"
#include "store/tmp.h"
#include "store/userfolders.h"

namespace pelmar {

namespace {

using TResult = TUserFolders::TResult;

// A default folder and the special-use attribute LIST shows for it.
struct TSpecial {
  const char* Name;
  const char* Use;
};
// Made for every user at the first IMAP login.
constexpr TSpecial kSpecial[] = {
    {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}};

// '*' matches anything, '%' anything but the level separator.
bool Matches(std::string_view name, std::string_view pattern) {
  // Each call uses up one pattern character. A wildcard is tried against every length from zero
  // up, and '%' stops at the first '/'. So "%" matches "Work" but not "Work/2024": the rest
  // "/2024" is left over, and the '%' may not cross the slash.
  if (pattern.empty()) return name.empty();
  if (pattern[0] == '*' || pattern[0] == '%') {
    for (size_t i = 0; i <= name.size(); ++i) {
      if (Matches(name.substr(i), pattern.substr(1))) return true;
      if (i < name.size() && pattern[0] == '%' && name[i] == '/') break;
    }
    return false;
  }
  return !name.empty() && name[0] == pattern[0] && Matches(name.substr(1), pattern.substr(1));
}

// Tries the pattern as it is, then with its first five characters in upper case if the name starts
// with INBOX. "inbox/%" thus finds "INBOX/Old", while the part after INBOX stays case-sensitive.
bool NameMatches(const std::string& name, const std::string& pattern) {
  if (Matches(name, pattern)) return true;
  // INBOX in any case.
  if (!TUserFolders::IsInbox(name.substr(0, 5)) || pattern.size() < 5) return false;
  std::string upper = pattern;
  for (size_t i = 0; i < 5; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  return Matches(name, upper);
}

// A unique identification for a message stored over IMAP (POP3's UIDL).
std::string NewMessageId() {
  // One generator for each thread, seeded once, so threads share no state and need no lock. The id
  // joins two random numbers with the time in seconds.
  thread_local std::mt19937 random{std::random_device{}()};
  return Format("imap%08x$%lld$%08x", static_cast<unsigned>(random()),
                static_cast<long long>(std::time(nullptr)), static_cast<unsigned>(random()));
}

}  // namespace

// An exact, case-sensitive look-up. "" means the folder has no special use, and List tests for
// that.
const char* TImapServer::SpecialUse(const std::string& name) {
  for (const TSpecial& s : kSpecial)
    if (name == s.Name) return s.Use;
  return "";
}

// Does nothing once Made() holds. The results of Create aren't looked at, so a folder is
// subscribed even if it couldn't be created.
void TImapServer::MakeDefaultFolders() {
  TUserFolders& folders = box_->Folders();
  if (folders.Made()) return;
  for (const TSpecial& s : kSpecial) {
    folders.Create(s.Name);
    folders.Subscribe(s.Name, true);
  }
  folders.Subscribe("INBOX", true);
}

// Folder names are kept decoded. This is the way back to the client: encoded to suit whether it
// enabled UTF-8, then quoted. MailboxArg goes the other way.
std::string TImapServer::WireName(const std::string& name) const {
  return QuotedName(EncodeName(name, Utf8()));
}

// Reads the blank and the mailbox name that follow a command. On failure it has already set
// c.Result, so callers just return. `forCreate` picks the response code for an impossible name:
// CANNOT when it was to be made, NONEXISTENT when it was to be found.
std::optional<std::string> TImapServer::MailboxArg(TCommand& c, bool forCreate) {
  std::optional<std::string> wire = c.Args.Space() ? c.Args.AString() : std::nullopt;
  if (!wire) {
    c.Result = "BAD Expected a mailbox name";
    return std::nullopt;
  }
  std::optional<std::string> name = DecodeName(*wire, Utf8());
  if (!name) {
    c.Result = Utf8() ? "BAD Mailbox name is not valid UTF-8"
                      : "BAD Mailbox name is not valid modified UTF-7";
    return std::nullopt;
  }
  // Comes before the name check and gives INBOX one spelling, so the callers can compare with
  // "INBOX" exactly.
  if (TUserFolders::IsInbox(*name)) return std::string("INBOX");
  if (std::optional<std::string> problem = FolderNameProblem(*name)) {
    c.Result = (forCreate ? "NO [CANNOT] " : "NO [NONEXISTENT] ") + *problem;
    return std::nullopt;
  }
  return name;
}

// Returns true on failure as well, as the other commands here do; the outcome is in c.Result.
bool TImapServer::Create(TCommand& c) {
  std::optional<std::string> name = MailboxArg(c, true);
  if (!name) return true;
  // A trailing separator only says the folder will hold others.
  if (!c.Args.AtEnd()) {
    c.Result = "BAD Unexpected arguments";
    return true;
  }
  switch (box_->Folders().Create(*name)) {
    case TResult::kDone:
      log_->Writef(TOneLog::kDebug, "IMAP-SERVER %s created a folder", user_.c_str());
      c.Result = "OK CREATE completed";
      break;
    case TResult::kExists:
      c.Result = "NO [ALREADYEXISTS] Mailbox exists";
      break;
    default:
      c.Result = "NO [SERVERBUG] Mailbox could not be created";
  }
  return true;
}

// Deletes a folder and drops its subscription, the latter only after the deletion succeeded.
bool TImapServer::Delete(TCommand& c) {
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  if (*name == "INBOX") {
    c.Result = "NO [CANNOT] INBOX can't be deleted";
    return true;
  }
  TOneBox* box = FolderNamed(*name);
  // The selection refers to the folder's box, so it has to be given up before the folder goes.
  // This also happens when the deletion then fails.
  if (selected_ && box == &selected_->Box()) Deselect();
  switch (box_->Folders().Delete(*name)) {
    case TResult::kDone:
      box_->Folders().Subscribe(*name, false);
      c.Result = "OK DELETE completed";
      break;
    case TResult::kMissing:
      c.Result = "NO [NONEXISTENT] Mailbox doesn't exist";
      break;
    default:
      c.Result = "NO [SERVERBUG] Mailbox could not be deleted";
  }
  return true;
}

// Both names are read before anything is changed. The old one is looked up and the new one is to
// be made, hence the different `forCreate`.
bool TImapServer::Rename(TCommand& c) {
  std::optional<std::string> from = MailboxArg(c);
  if (!from) return true;
  std::optional<std::string> to = MailboxArg(c, true);
  if (!to) return true;
  if (*from == "INBOX") {
    c.Result = "NO [CANNOT] INBOX can't be renamed";
    return true;
  }
  // As in Delete, a selected folder is deselected before its name changes under it.
  if (selected_ && FolderNamed(*from) == &selected_->Box()) Deselect();
  switch (box_->Folders().Rename(*from, *to)) {
    case TResult::kDone: {
      std::set<std::string> subscribed = box_->Folders().Subscribed();
      // The subscription follows the folder to its new name; a folder that wasn't subscribed stays
      // so.
      if (subscribed.count(*from)) {
        box_->Folders().Subscribe(*from, false);
        box_->Folders().Subscribe(*to, true);
      }
      c.Result = "OK RENAME completed";
      break;
    }
    case TResult::kMissing:
      c.Result = "NO [NONEXISTENT] Mailbox doesn't exist";
      break;
    case TResult::kExists:
      c.Result = "NO [ALREADYEXISTS] Mailbox exists";
      break;
    default:
      c.Result = "NO [SERVERBUG] Mailbox could not be renamed";
  }
  return true;
}

bool TImapServer::Subscribe(TCommand& c) {
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  const bool on = c.Verb == "SUBSCRIBE";
  // Only SUBSCRIBE needs the folder to exist. UNSUBSCRIBE skips the test, so a subscription to a
  // folder that is gone can still be removed.
  if (on && FolderNamed(*name) == nullptr) {
    c.Result = "NO [NONEXISTENT] Mailbox doesn't exist";
    return true;
  }
  c.Result = box_->Folders().Subscribe(*name, on) ? "OK " + c.Verb + " completed"
                                                  : std::string("NO [SERVERBUG] Not saved");
  return true;
}

// Builds the inside of a STATUS response, such as "MESSAGES 3 UNSEEN 1". Item names have to be in
// upper case and known, as ParseStatusItems leaves them, because any other name would be reported
// as 0.
std::string TImapServer::StatusItems(TOneBox& box, const std::vector<std::string>& items) const {
  TFolderState& state = box.State();
  // Synced first, so that the numbers take in changes made since the last look. The counts and the
  // size come from one view and so agree with each other.
  state.Sync();
  std::shared_ptr<const TFolderView> view = state.View();
  std::string out;
  for (const std::string& item : items) {
    uint64_t value = 0;
    if (item == "MESSAGES") {
      value = view->size();
    } else if (item == "UIDNEXT") {
      value = state.UidNext();
    } else if (item == "UIDVALIDITY") {
      value = state.UidValidity();
    } else if (item == "UNSEEN") {
      value = std::count_if(view->begin(), view->end(),
                            [](const TFolderMessage& m) { return (m.Flags & kFlagSeen) == 0; });
    } else if (item == "DELETED") {
      value = std::count_if(view->begin(), view->end(),
                            [](const TFolderMessage& m) { return (m.Flags & kFlagDeleted) != 0; });
    } else if (item == "SIZE") {
      for (const TFolderMessage& m : *view) value += m.Size;
    } else if (item == "HIGHESTMODSEQ") {
      value = state.HighestModSeq();
    }
    // RECENT: nothing is recent.
    if (!out.empty()) out += ' ';
    out += item + " " + std::to_string(value);
  }
  return out;
}

namespace {

constexpr const char* kStatusItems[] = {"MESSAGES", "UIDNEXT", "UIDVALIDITY", "UNSEEN",
                                        "RECENT",   "SIZE",    "DELETED",     "HIGHESTMODSEQ"};

// Used by STATUS and by LIST ... RETURN (STATUS (...)). Needs at least one item, refuses unknown
// names and stores the rest in upper case. A repeated item is kept and answered twice.
bool ParseStatusItems(TImapParser& parser, std::vector<std::string>& items) {
  if (!parser.Take('(')) return false;
  do {
    std::optional<std::string> item = parser.Atom();
    if (!item) return false;
    std::string upper = *item;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    if (std::none_of(std::begin(kStatusItems), std::end(kStatusItems),
                     [&](const char* known) { return upper == known; }))
      return false;
    items.push_back(upper);
  } while (parser.Space());
  return parser.Take(')');
}

}  // namespace

bool TImapServer::Status(TCommand& c) {
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  std::vector<std::string> items;
  if (!c.Args.Space() || !ParseStatusItems(c.Args, items) || !c.Args.AtEnd()) {
    c.Result = "BAD Bad status items";
    return true;
  }
  // Asking for HIGHESTMODSEQ is one of the requests by which a client turns on CONDSTORE, so it is
  // noted for the session. This happens even if the folder turns out to be missing.
  if (std::find(items.begin(), items.end(), "HIGHESTMODSEQ") != items.end())
    enabled_.CondStore = true;
  TOneBox* box = FolderNamed(*name);
  if (box == nullptr) {
    c.Result = "NO [NONEXISTENT] Mailbox doesn't exist";
    return true;
  }
  Untagged("STATUS " + WireName(*name) + " (" + StatusItems(*box, items) + ")");
  c.Result = "OK STATUS completed";
  return true;
}

// Serves LIST and LSUB. The whole command is parsed before the first untagged line goes out, so a
// BAD answer never follows half a listing. LSUB takes neither options nor a pattern list and
// starts out limited to subscribed folders.
bool TImapServer::List(TCommand& c) {
  const bool lsub = c.Verb == "LSUB";
  // These two decide which folders are listed, the next two which attributes are shown. Since
  // showChildren starts as true, the CHILDREN option changes nothing.
  bool subscribedOnly = lsub, specialOnly = false;
  bool showSubscribed = lsub, showChildren = true;
  std::vector<std::string> statusItems;
  // Sets the BAD result and returns true, so a parse error can leave List in one statement.
  auto bad = [&](const char* why) {
    c.Result = std::string("BAD ") + why;
    return true;
  };
  if (!c.Args.Space()) return bad("Expected a reference and a pattern");
  if (!lsub && c.Args.Take('(')) {
    while (!c.Args.Take(')')) {
      std::optional<std::string> option = c.Args.Atom();
      if (!option) return bad("Bad selection option");
      if (SameWord(*option, "SUBSCRIBED")) subscribedOnly = showSubscribed = true;
      else if (SameWord(*option, "SPECIAL-USE")) specialOnly = true;
      // Every folder is local, and a match of a child doesn't list its parent.
      else if (!SameWord(*option, "REMOTE") && !SameWord(*option, "RECURSIVEMATCH"))
        return bad("Unknown selection option");
      // The result is ignored, since the blank is missing after the last option; the loop ends at
      // the ')'.
      c.Args.Space();
    }
    if (!c.Args.Space()) return bad("Expected a reference");
  }
  std::optional<std::string> reference = c.Args.AString();
  if (!reference || !c.Args.Space()) return bad("Expected a reference and a pattern");
  std::vector<std::string> patterns;
  auto pattern = [&]() -> std::optional<std::string> {
    // IMAP lets an unquoted pattern hold '%' and '*', which an atom can't, so a bare pattern has
    // its own reader.
    if (c.Args.Peek('"') || c.Args.Peek('{')) return c.Args.String();
    return c.Args.ListWord();
  };
  if (!lsub && c.Args.Take('(')) {
    do {
      std::optional<std::string> p = pattern();
      if (!p) return bad("Bad pattern");
      patterns.push_back(*p);
    } while (c.Args.Space());
    if (!c.Args.Take(')')) return bad("Bad pattern list");
  } else {
    std::optional<std::string> p = pattern();
    if (!p) return bad("Bad pattern");
    patterns.push_back(*p);
  }
  if (!lsub && c.Args.Space()) {
    std::optional<std::string> word = c.Args.Atom();
    if (!word || !SameWord(*word, "RETURN") || !c.Args.Space() || !c.Args.Take('('))
      return bad("Bad return options");
    while (!c.Args.Take(')')) {
      std::optional<std::string> option = c.Args.Atom();
      if (!option) return bad("Bad return option");
      if (SameWord(*option, "SUBSCRIBED")) showSubscribed = true;
      else if (SameWord(*option, "CHILDREN")) showChildren = true;
      else if (SameWord(*option, "STATUS")) {
        if (!c.Args.Space() || !ParseStatusItems(c.Args, statusItems))
          return bad("Bad status items");
      } else if (!SameWord(*option, "SPECIAL-USE")) return bad("Unknown return option");
      c.Args.Space();
    }
  }
  if (!c.Args.AtEnd()) return bad("Unexpected arguments");
  // LIST "" "": the separator and the root.
  if (patterns.size() == 1 && patterns[0].empty()) {
    Untagged(std::string(lsub ? "LSUB" : "LIST") + " (\\Noselect) \"/\" \"\"");
    c.Result = "OK " + c.Verb + " completed";
    return true;
  }
  TUserFolders& folders = box_->Folders();
  std::vector<std::string> names = folders.Names();
  // INBOX is added by hand, ahead of the user's own folders.
  names.insert(names.begin(), "INBOX");
  const std::set<std::string> subscribed = folders.Subscribed();
  for (const std::string& name : names) {
    bool matched = false;
    for (const std::string& p : patterns) {
      // Reference and pattern are joined before decoding: "Work/" and "%" give "Work/%". A pattern
      // that can't be decoded matches nothing and doesn't fail the command. A folder matched by
      // several patterns is still listed once.
      std::optional<std::string> decoded = DecodeName(*reference + p, Utf8());
      matched = matched || (decoded && NameMatches(name, *decoded));
    }
    if (!matched) continue;
    const bool isSubscribed = subscribed.count(name) > 0;
    const std::string use = SpecialUse(name);
    if ((subscribedOnly && !isSubscribed) || (specialOnly && use.empty())) continue;
    std::string attributes;
    if (showChildren) {
      // The slash keeps siblings apart: "Work2" is no child of "Work", but "Work/2024" is.
      const std::string prefix = name + "/";
      const bool children = std::any_of(
          names.begin(), names.end(), [&](const std::string& n) { return n.starts_with(prefix); });
      attributes = children ? "\\HasChildren" : "\\HasNoChildren";
    }
    if (showSubscribed && isSubscribed) attributes += " \\Subscribed";
    if (!use.empty()) attributes += " " + use;
    Untagged(std::string(lsub ? "LSUB" : "LIST") + " (" + attributes + ") \"/\" " + WireName(name));
    if (!statusItems.empty()) {
      // Each STATUS line follows the LIST line of its folder. A folder that FolderNamed can't give
      // is listed without one.
      if (TOneBox* box = FolderNamed(name))
        Untagged("STATUS " + WireName(name) + " (" + StatusItems(*box, statusItems) + ")");
    }
  }
  c.Result = "OK " + c.Verb + " completed";
  return true;
}

// Reads the name, the optional flags and date, and the literal, then checks the folder, stores the
// message and answers with its UID. The optional parts are told apart by their first character:
// '(' for flags, '"' for a date.
bool TImapServer::Append(TCommand& c) {
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  if (!c.Args.Space()) {
    c.Result = "BAD Expected a message";
    return true;
  }
  TFlagChange flags;
  if (c.Args.Peek('(')) {
    if (!ParseFlags(c.Args, flags) || !c.Args.Space()) {
      c.Result = "BAD Bad flag list";
      return true;
    }
  }
  std::optional<int64_t> date;
  if (c.Args.Peek('"')) {
    std::optional<std::string> text = c.Args.Quoted();
    // A string that can't be read and a date that can't be understood both end as no date and get
    // the same answer.
    date = text ? ParseImapDate(*text) : std::nullopt;
    if (!date || !c.Args.Space()) {
      c.Result = "BAD Bad date-time";
      return true;
    }
  }
  // A client that enabled UTF8=ACCEPT marks a message with UTF-8 in its
  // header: "UTF8 (~{N}...)".
  const bool utf8 =
      Utf8() && c.Args.Rest().size() >= 5 && SameWord(c.Args.Rest().substr(0, 5), "UTF8 ");
  // Rest() only looked ahead; this consumes the word, the blank and the parenthesis, so that
  // Literal starts at the literal itself.
  if (utf8 && !(c.Args.Atom() && c.Args.Space() && c.Args.Take('('))) {
    c.Result = "BAD Expected UTF8 (literal)";
    return true;
  }
  std::optional<std::string> message = c.Args.Literal();
  // Without the closing parenthesis the message is dropped, which leads to the BAD answer below.
  if (utf8 && message && !c.Args.Take(')')) message.reset();
  if (!message || !c.Args.AtEnd()) {
    c.Result = "BAD Expected a message literal";
    return true;
  }
  TOneBox* box = FolderNamed(*name);
  if (box == nullptr) {
    // TRYCREATE tells the client that the command may work once it has created the folder.
    c.Result = "NO [TRYCREATE] Mailbox doesn't exist";
    return true;
  }
  if (message->empty()) {
    c.Result = "NO Empty message";
    return true;
  }
  // Stored as delivered mail is: through a temporary file, committed
  // (synced) before the answer.
  std::string path;
  std::unique_ptr<TTmpFile> file = mail_.Tmp().CreateTmp(path);
  // Each step runs only if the one before succeeded. Close is checked as well, because a write
  // error may show only then.
  bool ok = file && file->Write(StoredText(*message)) && file->Close();
  TDf df = TDf::Create(user_, user_, PeerHost, PeerText);
  df.Id = NewMessageId();
  // Without a date from the client, the arrival time stays as TDf::Create set it.
  if (date) df.ArriveTime = static_cast<double>(*date);
  std::string base;
  TSavedCopies copies;
  if (ok) {
    ok =
        box->SaveMail(CurrentThreadNumber(), nullptr, base, path, false, df) == TSaveResult::kSaved;
    if (ok) {
      // SaveMail fills in `base`, and the flags are handed to the folder state under that name
      // before the commit.
      box->State().Preset(base, flags.Flags, flags.Keywords);
      copies.Add(box, base);
      ok = copies.Commit();
    }
  }
  // Runs on success and on failure. The path is empty when no temporary file was made, and a file
  // that is already gone does no harm.
  if (!path.empty()) std::remove(path.c_str());
  if (!ok) {
    c.Result = "NO [SERVERBUG] The message could not be stored";
    return true;
  }
  TFolderState& state = box->State();
  // The state is synced after the commit and only then asked for the UID of the new message.
  state.Sync();
  c.Result =
      Format("OK [APPENDUID %u %u] APPEND completed", state.UidValidity(), state.UidOf(base));
  return true;
}

// Serves COPY and MOVE in three steps: save every copy, commit them together, and for MOVE remove
// the originals. Because removal comes last, a failure on the way leaves the source messages in
// place.
bool TImapServer::Copy(TCommand& c) {
  const bool move = c.Verb == "MOVE";
  std::optional<std::vector<uint32_t>> uids = c.Args.Space() ? SetUids(c) : std::nullopt;
  if (!uids) {
    // SetUids may have set a more exact answer, which is kept.
    if (c.Result.empty()) c.Result = "BAD Expected a sequence set";
    return true;
  }
  std::optional<std::string> name = MailboxArg(c);
  if (!name) return true;
  TOneBox* target = FolderNamed(*name);
  if (target == nullptr) {
    c.Result = "NO [TRYCREATE] Mailbox doesn't exist";
    return true;
  }
  // Needs a selected folder: selected_ is used without a test.
  TOneBox& source = selected_->Box();
  // This test and the next apply to MOVE only, since COPY leaves the source as it is.
  if (move && selected_->ReadOnly()) {
    c.Result = "NO [READ-ONLY] Mailbox is read-only";
    return true;
  }
  if (move && FileExists(source.Dir() + "LOGIN")) {
    c.Result = "NO [INUSE] Mailbox in use by a POP3 session";
    return true;
  }
  // Every copy is committed together, or none.
  TSavedCopies copies;
  // These three lists grow together, one entry for each message copied, so the same index means
  // the same message in all of them. COPYUID relies on that to pair old and new UIDs.
  std::vector<uint32_t> from;
  std::vector<std::string> bases, sourceBases;
  for (uint32_t uid : *uids) {
    const TFolderMessage* m = selected_->Message(uid);
    std::string path;
    TDf df;
    // A message that can no longer be found or read is skipped and not reported; it is missing
    // from COPYUID too.
    if (m == nullptr || !source.MailPath(m->Base, path) || !source.ReadDf(m->Base, df)) continue;
    // The copy is a message of its own and needs its own id; the other fields come from the
    // original.
    df.Id = NewMessageId();
    df.Status = TStatus::kStoring;
    std::string base;
    if (target->SaveMail(CurrentThreadNumber(), nullptr, base, path, false, df) !=
        TSaveResult::kSaved) {
      c.Result = "NO [SERVERBUG] The messages could not be copied";
      // Returns before Commit, so the copies saved so far aren't committed.
      return true;
    }
    target->State().Preset(base, m->Flags, m->Keywords);
    copies.Add(target, base);
    from.push_back(uid);
    bases.push_back(base);
    sourceBases.push_back(m->Base);
  }
  if (!copies.Empty() && !copies.Commit()) {
    c.Result = "NO [SERVERBUG] The messages could not be copied";
    return true;
  }
  TFolderState& state = target->State();
  state.Sync();
  std::vector<uint32_t> to;
  for (const std::string& base : bases) to.push_back(state.UidOf(base));
  // COPYUID needs at least one UID on each side, so it is left out when nothing was copied. The
  // trailing blank belongs to it, which lets the answers below join it without a test.
  const std::string copyUid = from.empty()
                                  ? std::string()
                                  : Format("[COPYUID %u %s %s] ", state.UidValidity(),
                                           SequenceText(from).c_str(), SequenceText(to).c_str());
  if (!move) {
    c.Result = "OK " + copyUid + c.Verb + " completed";
    return true;
  }
  // MOVE sends COPYUID in an untagged OK ahead of the removal, so the client learns the new UIDs
  // before the old ones disappear.
  Untagged("OK " + copyUid + "Moved");
  if (!sourceBases.empty()) {
    const bool removed = source.RemoveMessages(sourceBases);
    selected_->State().Forget(from);
    if (!removed) {
      c.Result = "NO [SERVERBUG] Some messages stayed in the source mailbox";
      return true;
    }
  }
  // Runs before the tagged OK is set, so that the client's view of the source is brought up to
  // date within the command.
  Updates(true);
  c.Result = "OK " + c.Verb + " completed";
  return true;
}

}  // namespace pelmar
