// Auto-receive account files: see automualist.h.
#include "automua/automualist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "foundation/base64.h"
#include "foundation/conf.h"
#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

// Loads auto-receive accounts from numbered files of key lines into a list and writes the list
// back to such files. On the way in, each line goes through ApplyLine into a new entry, which
// joins the list only once the whole file was accepted and the required keys were seen. On the way
// out, WriteAccountFile renders one entry, either into the file it came from (WriteBack) or into a
// fresh numbering (Save). Load has to run before Save, since it records which numbers were loaded
// and which were rejected, and Save decides from these what to delete and what to leave alone.
enum class TKey { kInterval, kServer, kPort, kUser, kPass, kAction, kDistnation, kFlg };

// Matched by prefix in this order: the first match wins ("Password=" is Pass).
constexpr std::pair<const char*, TKey> kKeys[] = {
    {"Interval", TKey::kInterval},
    {"Server", TKey::kServer},
    {"Port", TKey::kPort},
    {"User", TKey::kUser},
    {"Pass", TKey::kPass},
    {"Action", TKey::kAction},
    {"Distnation", TKey::kDistnation},
    {"Flg", TKey::kFlg},
};

// Text after the number is ignored and a word without a leading number gives 0: "15min" gives 15,
// "abc" gives 0.
int Decimal(const std::string& word) {
  return static_cast<int>(std::strtol(word.c_str(), nullptr, 10));
}

// Only the word is lowered, so the prefix must be given in lower case. Longer words match too:
// "KEEPALL" starts with "keep".
bool StartsNoCase(const std::string& word, const char* prefix, size_t length) {
  if (word.size() < length) return false;
  for (size_t i = 0; i < length; ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != prefix[i]) return false;
  return true;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The parsed keys of one file; the required ones are checked afterwards.
struct TParsed {
  // Not owned here; ReadAccountFile holds the entry until it goes into the list.
  TOneAutoMua* entry;
  // Set when a line gave the key a value, so that a missing key can be told from a default.
  bool server = false, user = false, pass = false, distnation = false;
};

// False for a password that holds a control byte once decoded.
bool ApplyLine(TParsed& parsed, const std::string& line) {
  TOneAutoMua& a = *parsed.entry;
  for (const auto& [name, key] : kKeys) {
    if (!IsKey(line, name)) continue;
    std::vector<std::string> words = SplitValues(line);
    // A key without a value leaves the default in place, and a required one still counts as
    // missing.
    if (words.empty()) return true;
    const std::string& word = words[0];
    switch (key) {
      case TKey::kInterval:
        a.Interval = Decimal(word);
        break;
      case TKey::kServer:
        a.Server = word;
        parsed.server = true;
        break;
      case TKey::kPort:
        a.Port = Decimal(word);
        break;
      case TKey::kUser:
        a.User = word;
        parsed.user = true;
        break;
      case TKey::kPass: {
        bool clean = true;
        a.Pass = StoredPassword(word, clean);
        parsed.pass = true;
        if (!clean) return false;
        break;
      }
      case TKey::kAction:
        // Another word leaves the action at its default.
        if (StartsNoCase(word, "keep", 4)) a.Action = TOneAutoMua::kKeep;
        else if (StartsNoCase(word, "sync", 4)) a.Action = TOneAutoMua::kSync;
        else if (StartsNoCase(word, "flush", 5)) a.Action = TOneAutoMua::kFlush;
        // The count is taken after whichever action word: "Action=keep 7" sets Keep to 7.
        if (words.size() > 1) a.Keep = Decimal(words[1]);
        break;
      case TKey::kDistnation:
        a.Distnation = word;
        parsed.distnation = true;
        break;
      case TKey::kFlg:
        a.Flg = Decimal(word);
        break;
    }
    return true;
  }
  // An unknown key doesn't reject the file, but WriteAccountFile has no place for it, so the line
  // is gone after the next write.
  return true;
}

// A value as it reads back as one value: in double quotes when it holds a
// blank or TAB (a value read so never holds a double quote).
std::string Value(const std::string& text) {
  if (text.find_first_of(" \t") == std::string::npos) return text;
  return "\"" + text + "\"";
}

// Names just the first missing key, in this order. The other keys are optional and keep the
// defaults of TOneAutoMua.
const char* MissingKey(const TParsed& parsed) {
  if (!parsed.server) return "Server";
  if (!parsed.user) return "User";
  if (!parsed.pass) return "Pass";
  if (!parsed.distnation) return "Distnation";
  return nullptr;
}

// The length test comes first, so the fixed offsets below stay inside the name. "auto0012.conf"
// gives 12; a name of another form, or a number from kMaxFiles up, gives -1.
int NumberOf(const std::string& name) {
  // "autoNNNN.conf"
  if (name.size() != 13 || name.compare(0, 4, "auto") != 0 || name.compare(8, 5, ".conf") != 0)
    return -1;
  int number = 0;
  for (size_t i = 4; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number < TAutoMuaList::kMaxFiles ? number : -1;
}

// The numbers of the account files present, ascending.
std::set<int> FileNumbers(const std::string& dataDir) {
  std::set<int> numbers;
  // With the error code, a directory that can't be opened yields an empty set instead of an
  // exception.
  std::error_code error;
  for (const auto& item : std::filesystem::directory_iterator(dataDir, error)) {
    int number = NumberOf(item.path().filename().string());
    if (number >= 0 && Exists(item.path().string())) numbers.insert(number);
  }
  return numbers;
}

}  // namespace

// The data directory must end in a slash, as none is added here. Number 12 becomes
// "auto0012.conf", the form NumberOf accepts.
std::string AccountFilePath(const std::string& dataDir, int number) {
  return Format("%sauto%4.4d.conf", dataDir.c_str(), number);
}

// The list owns the returned entry. Null means the file was rejected, with the reason in
// `message`, and the list is unchanged. On success the message stays empty unless Flg is nonzero.
TOneAutoMua* ReadAccountFile(TAutoMuaList& list, const std::string& path, std::string& message) {
  message.clear();
  const std::string name = FileNameOf(path);
  auto entry = std::make_unique<TOneAutoMua>();
  TParsed parsed{entry.get()};
  {
    TFile file(path, TFile::kLargeBuffer, TFile::kRead);
    std::string line;
    while (file.ReadLine(line, TFile::kLineCapacity)) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.empty() || line[0] == '#') continue;
      // Rejected rather than read: the account is written back at every
      // start, and a value cut at a NUL would be lost for good.
      if (HoldsControl(line) || !ApplyLine(parsed, line)) {
        message = "AUTO-MUA ERROR " + ControlCharacterError(name, file.LineNumber());
        return nullptr;
      }
    }
  }
  if (const char* missing = MissingKey(parsed)) {
    message = Format("AUTO-MUA Syntax Error (%s= is a must.) [%s]", missing, name.c_str());
    return nullptr;
  }
  TOneAutoMua& added = list.Append(std::move(entry));
  if (added.Flg != 0)
    message = Format("AUTO-MUA Started. [%s:%d(%s)] %s", added.Server.c_str(), added.Port,
                     added.User.c_str(), name.c_str());
  return &added;
}

bool WriteAccountFile(TAutoMuaList& list, int position, const std::string& path) {
  const TOneAutoMua* a = list.At(position);
  if (!a) return false;
  std::string action;
  // The count is written for keep alone, so an entry set to sync or flush reads back with the
  // default Keep.
  if (a->Action == TOneAutoMua::kSync) action = "Action=sync\n";
  else if (a->Action == TOneAutoMua::kFlush) action = "Action=flush\n";
  else action = Format("Action=keep %d\n", a->Keep);
  const std::string lines[] = {
      Format("Interval=%d\n", a->Interval),
      "Server=" + Value(a->Server) + "\n",
      Format("Port=%d\n", a->Port),
      "User=" + Value(a->User) + "\n",
      Format("Pass===%s\n", Base64Encode(a->Pass).c_str()),
      "Distnation=" + Value(a->Distnation) + "\n",
      action,
      Format("Flg=%d\n", a->Flg),
  };
  TFile file(path, TFile::kLargeBuffer, TFile::kWrite, true);
  for (const std::string& line : lines)
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  return file.Close();
}

// Counts down while walking the list, so position 2 ends at the third entry. A negative position
// or one past the end gives null.
TOneAutoMua* TAutoMuaList::At(int position) {
  if (position < 0) return nullptr;
  for (TOneAutoMua& entry : *this)
    if (position-- == 0) return &entry;
  return nullptr;
}

TOneAutoMua& TAutoMuaList::Add() { return Emplace(); }

// The account's file stays on disk until the next Save.
bool TAutoMuaList::Delete(int position) { return Remove(At(position)); }

void TAutoMuaList::Load(const std::string& dataDir,
                        std::vector<std::pair<int, std::string>>& messages) {
  for (int number : FileNumbers(dataDir)) {
    std::string message;
    TOneAutoMua* entry = ReadAccountFile(*this, AccountFilePath(dataDir, number), message);
    if (entry) {
      entry->FileNumber = number;
      loaded_.insert(number);
      if (!message.empty()) messages.emplace_back(2, message);
    } else {
      // Remembered so that Save neither reuses this number nor overwrites a file whose account
      // isn't in the list.
      rejected_.insert(number);
      messages.emplace_back(1, message);
    }
  }
}

// Keeps the file numbers as they are and skips entries that have none yet. The write stands before
// `&& ok`, so one failure doesn't keep the later accounts from being written.
bool TAutoMuaList::WriteBack(const std::string& dataDir) {
  bool ok = true;
  int position = 0;
  for (TOneAutoMua& entry : *this) {
    if (entry.FileNumber >= 0)
      ok = WriteAccountFile(*this, position, AccountFilePath(dataDir, entry.FileNumber)) && ok;
    ++position;
  }
  return ok;
}

// Numbers the accounts afresh from 0 in list order, stepping over rejected files: with 1 rejected,
// three accounts go to 0, 2 and 3. If files 0 to 2 were loaded and the middle account was deleted,
// the last one moves to 1 and file 2 is removed.
bool TAutoMuaList::Save(const std::string& dataDir) {
  bool ok = true;
  std::set<int> used;
  int number = 0;
  int position = 0;
  for (TOneAutoMua& entry : *this) {
    while (rejected_.count(number)) ++number;
    // Leaves before the cleanup, so no old file is deleted and loaded_ keeps its former numbers.
    if (number >= kMaxFiles) return false;
    if (!WriteAccountFile(*this, position, AccountFilePath(dataDir, number))) ok = false;
    entry.FileNumber = number;
    // Counted even when the write failed, so the cleanup doesn't delete that account's file.
    used.insert(number);
    ++number;
    ++position;
  }
  // Files of accounts no longer in the list; rejected files are never touched.
  for (int old : loaded_)
    if (!used.count(old)) ::unlink(AccountFilePath(dataDir, old).c_str());
  // The next Save compares against the files of this one.
  loaded_ = used;
  return ok;
}

}  // namespace pelmar
