// Reading, writing and the password policy of "mail.conf".
//
// Every key is one row of kKeys: its name, how its values are read and how
// it is written. Reading and writing both go through the table, so a key is
// read and written the same way.
#include "mail/mailoption.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "foundation/conf.h"
#include "foundation/cp932.h"
#include "foundation/file.h"
#include "foundation/format.h"

namespace pelmar {

namespace {

enum class TKind {
  Path,           // first value, "/" appended; written in quotes
  Text,           // first value
  Template,       // first value; written in quotes
  File,           // first value; written in quotes
  OptionalText,   // first value; none until set
  KeptList,       // the first 10 values; a line without values changes nothing
  ReplacedList,   // the first 10 values; a line without values empties the list
  HostList,       // all values; a line without values empties the list
  Number,         // decimal, taken when within [min, max]
  ClampedNumber,  // decimal, raised to min
  Order,          // "AllowDeny" or "DenyAllow" by the beginning of the value
};

struct TKey {
  const char* name;
  TKind kind;
  std::string TMailOption::*text = nullptr;
  std::vector<std::string> TMailOption::*list = nullptr;
  int TMailOption::*number = nullptr;
  int min = INT_MIN;
  int max = INT_MAX;
  bool onlyWhenSet = false;  // not written while empty: files stay as they were
};

using O = TMailOption;

// In the order in which WriteMailConf writes them.
const TKey kKeys[] = {
    {"ServerName", TKind::Text, &O::ServerName},
    {"Domain", TKind::KeptList, nullptr, &O::Domain},
    {"QueueAlways", TKind::Number, nullptr, nullptr, &O::QueueAlways},
    {"AutoMuaAlways", TKind::Number, nullptr, nullptr, &O::AutoMuaAlways},
    {"InsertCR", TKind::Number, nullptr, nullptr, &O::InsertCR},
    {"Chps", TKind::Number, nullptr, nullptr, &O::Chps},
    {"ChpsMax", TKind::Number, nullptr, nullptr, &O::ChpsMax},
    {"ChpsJoe", TKind::Number, nullptr, nullptr, &O::ChpsJoe},
    {"ChpsNum", TKind::Number, nullptr, nullptr, &O::ChpsNum},
    {"ChpsLarge", TKind::Number, nullptr, nullptr, &O::ChpsLarge},
    {"ChpsSmall", TKind::Number, nullptr, nullptr, &O::ChpsSmall},
    {"ChpsMark", TKind::Number, nullptr, nullptr, &O::ChpsMark},
    {"MailLogDir", TKind::Path, &O::MailLogDir},
    {"LogLevel", TKind::Number, nullptr, nullptr, &O::LogLevel},
    {"LogType", TKind::Number, nullptr, nullptr, &O::LogType},
    {"MailDir", TKind::Path, &O::MailDir},
    {"QueueDir", TKind::Path, &O::QueueDir},
    {"SmtpServerTimeOut", TKind::Number, nullptr, nullptr, &O::SmtpServerTimeOut, 1},
    {"SmtpClientTimeOut", TKind::Number, nullptr, nullptr, &O::SmtpClientTimeOut, 1},
    {"Pop3ServerTimeOut", TKind::Number, nullptr, nullptr, &O::Pop3ServerTimeOut, 1},
    {"Pop3ClientTimeOut", TKind::Number, nullptr, nullptr, &O::Pop3ClientTimeOut, 1},
    {"SmtpBindAddr", TKind::ReplacedList, nullptr, &O::SmtpBindAddr},
    {"SmtpPort", TKind::Number, nullptr, nullptr, &O::SmtpPort},
    {"SmtpResolve", TKind::Number, nullptr, nullptr, &O::SmtpResolve, 0, 1},
    {"SmtpGreetingMessage", TKind::Template, &O::SmtpGreetingMessage},
    {"ErrorFrom", TKind::OptionalText},
    {"Received", TKind::Template, &O::Received},
    {"Size", TKind::ClampedNumber, nullptr, nullptr, &O::Size, 0},
    {"MxOnly", TKind::Number, nullptr, nullptr, &O::MxOnly, 0, 1},
    {"QueueAge", TKind::Number, nullptr, nullptr, &O::QueueAge},
    {"QueueTimeout", TKind::Number, nullptr, nullptr, &O::QueueTimeout},
    {"Multiple", TKind::Number, nullptr, nullptr, &O::Multiple, 1},
    {"Order", TKind::Order},
    {"AllowHosts", TKind::HostList, nullptr, &O::AllowHosts},
    {"DenyHosts", TKind::HostList, nullptr, &O::DenyHosts},
    {"PopBeforeSmtp", TKind::Number, nullptr, nullptr, &O::PopBeforeSmtp, 0},
    {"NullFrom", TKind::Number, nullptr, nullptr, &O::NullFrom, 0},
    {"NullDomainFrom", TKind::Number, nullptr, nullptr, &O::NullDomainFrom, 0},
    {"Pop3BindAddr", TKind::ReplacedList, nullptr, &O::Pop3BindAddr},
    {"Pop3Port", TKind::Number, nullptr, nullptr, &O::Pop3Port},
    {"Pop3Resolve", TKind::Number, nullptr, nullptr, &O::Pop3Resolve, 0, 1},
    {"Pop3GreetingMessage", TKind::Template, &O::Pop3GreetingMessage},
    {"AuthTimeOut", TKind::Number, nullptr, nullptr, &O::AuthTimeOut, 0},
    {"Apop", TKind::Number, nullptr, nullptr, &O::Apop, 0, 2},
    {"ConnectionsPerHost", TKind::Number, nullptr, nullptr, &O::ConnectionsPerHost, 0},
    {"TlsCertFile", TKind::File, &O::TlsCertFile},
    {"TlsKeyFile", TKind::File, &O::TlsKeyFile},
    {"TlsCaFile", TKind::File, &O::TlsCaFile},
    {"SmtpsPort", TKind::Number, nullptr, nullptr, &O::SmtpsPort, 0, 65535},
    {"SubmissionPort", TKind::Number, nullptr, nullptr, &O::SubmissionPort, 0, 65535},
    {"Pop3sPort", TKind::Number, nullptr, nullptr, &O::Pop3sPort, 0, 65535},
    {"SmtpStartTls", TKind::Number, nullptr, nullptr, &O::SmtpStartTls, 0, 1},
    {"Pop3Stls", TKind::Number, nullptr, nullptr, &O::Pop3Stls, 0, 1},
    {"Pop3TlsLogin", TKind::Number, nullptr, nullptr, &O::Pop3TlsLogin, 0, 1},
    {"Postmaster", TKind::Text, &O::Postmaster, nullptr, nullptr, INT_MIN, INT_MAX, true},
};

// The key a line belongs to: the longest key name the line begins with.
const TKey* FindKey(std::string_view line) {
  const TKey* found = nullptr;
  for (const TKey& key : kKeys) {
    std::string_view name = key.name;
    if (IsKey(line, name) && (!found || name.size() > std::string_view(found->name).size()))
      found = &key;
  }
  return found;
}

// Decimal integer as the C library reads it: leading blanks, a sign, digits,
// and whatever follows ignored; no number reads as 0. Saturates at the int
// range instead of overflowing.
int ParseNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

std::vector<std::string> FirstValues(const std::vector<std::string>& values, size_t count) {
  return {values.begin(), values.begin() + static_cast<long>(std::min(count, values.size()))};
}

void Apply(const TKey& key, TMailOption& o, const std::vector<std::string>& values) {
  const bool empty = values.empty();
  switch (key.kind) {
    case TKind::Path:
      if (empty) return;
      o.*key.text = values[0];
      if (!(o.*key.text).ends_with('/')) o.*key.text += '/';
      return;
    case TKind::Text:
    case TKind::Template:
    case TKind::File:
      if (!empty) o.*key.text = values[0];
      return;
    case TKind::OptionalText:
      if (!empty) o.ErrorFrom = values[0];
      return;
    case TKind::KeptList:
      if (!empty) o.*key.list = FirstValues(values, kMaxListEntries);
      return;
    case TKind::ReplacedList:
      o.*key.list = FirstValues(values, kMaxListEntries);
      return;
    case TKind::HostList:
      o.*key.list = values;
      return;
    case TKind::Number: {
      if (empty) return;
      int n = ParseNumber(values[0]);
      if (n >= key.min && n <= key.max) o.*key.number = n;
      return;
    }
    case TKind::ClampedNumber:
      if (!empty) o.*key.number = std::max(ParseNumber(values[0]), key.min);
      return;
    case TKind::Order:
      if (empty) return;
      if (IsKey(values[0], "AllowDeny")) o.Order = TOrder::AllowDeny;
      else if (IsKey(values[0], "DenyAllow")) o.Order = TOrder::DenyAllow;
      return;
  }
}

std::string Joined(const std::vector<std::string>& values) {
  std::string text;
  for (const std::string& v : values) {
    if (!text.empty()) text += ' ';
    text += v;
  }
  return text;
}

std::string ValueText(const TKey& key, const TMailOption& o) {
  switch (key.kind) {
    case TKind::Path:
    case TKind::Template:
    case TKind::File:
      return "\"" + o.*key.text + "\"";
    case TKind::Text:
      return o.*key.text;
    case TKind::OptionalText:
      return o.ErrorFrom.value_or("");
    case TKind::KeptList:
    case TKind::ReplacedList:
    case TKind::HostList:
      return Joined(o.*key.list);
    case TKind::Number:
    case TKind::ClampedNumber:
      return std::to_string(o.*key.number);
    case TKind::Order:
      return o.Order == TOrder::DenyAllow ? "DenyAllow" : "AllowDeny";
  }
  return {};
}

const TSjisText kSameAsUser("ユ-ザ名と同一のパスワードは指定できません。");
const TSjisText kTooShort("パスワードは、%d 文字以上必要です。");
const TSjisText kBlank("パスワードに空白は指定できません。");
const TSjisText kNoDigit("パスワードには、数字が含まれている必要があります。");
const TSjisText kNoUpper("パスワードには、英大文字が含まれている必要があります。");
const TSjisText kNoLower("パスワードには、英小文字が含まれている必要があります。");
const TSjisText kNoMark("パスワードには、記号が含まれている必要があります。");
const TSjisText kControl("パスワードに制御文字は指定できません。");

bool BeginsUserName(std::string_view password, std::string_view user) {
  if (password.size() > user.size()) return false;
  for (size_t i = 0; i < password.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(password[i])) !=
        std::tolower(static_cast<unsigned char>(user[i])))
      return false;
  return true;
}

}  // namespace

namespace {

std::string WithSlash(std::string dir) {
  if (!dir.empty() && !dir.ends_with('/')) dir += '/';
  return dir;
}

}  // namespace

TMailOption::TMailOption(std::string dataDir)
    : DataDir(WithSlash(std::move(dataDir))),
      MailDir(DataDir + "mbox/"),
      QueueDir(DataDir + "mqueue/"),
      MailLogDir(DataDir + "log/") {}

bool ReadMailConf(TMailOption& options, const std::string& path, std::vector<std::string>& errors) {
  TFile file(path, TFile::kSmallBuffer, TFile::kRead);
  if (!file.Ok()) return false;
  std::string line;
  while (file.ReadLine(line, TFile::kLineCapacity)) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    if (HoldsControl(line)) {
      errors.push_back(ControlCharacterError(path, file.LineNumber()));
      continue;
    }
    const TKey* key = FindKey(line);
    if (!key) {
      errors.push_back(Format("Syntax Error [%s:%s]", path.c_str(), line.c_str()));
      continue;
    }
    Apply(*key, options, SplitValues(line));
  }
  return true;
}

bool WriteMailConf(const TMailOption& options, const std::string& path) {
  TFile file(path, TFile::kSmallBuffer, TFile::kWrite);
  for (const TKey& key : kKeys) {
    const std::string value = ValueText(key, options);
    if (key.onlyWhenSet && value.empty()) continue;
    std::string line = std::string(key.name) + "=" + value + "\n";
    if (file.WriteText(line) != static_cast<int>(line.size())) return false;
  }
  return file.Close();
}

std::optional<std::string> CheckPassword(const TMailOption& o, std::string_view user,
                                         std::string_view password) {
  if (password == "no") return std::nullopt;  // marks a user without POP3 access
  if (o.ChpsJoe && BeginsUserName(password, user)) return kSameAsUser.str();
  if (o.ChpsMax > 0 && password.size() < static_cast<size_t>(o.ChpsMax))
    return Format(kTooShort.c_str(), o.ChpsMax);
  if (password.find(' ') != std::string_view::npos) return kBlank.str();
  // It could not be stored and read back as it is.
  if (HoldsControl(password)) return kControl.str();
  bool digit = false, upper = false, lower = false, mark = false;
  for (char c : password) {
    if (c >= '0' && c <= '9') digit = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= 'a' && c <= 'z') lower = true;
    else mark = true;
  }
  if (o.ChpsNum && !digit) return kNoDigit.str();
  if (o.ChpsLarge && !upper) return kNoUpper.str();
  if (o.ChpsSmall && !lower) return kNoLower.str();
  if (o.ChpsMark && !mark) return kNoMark.str();
  return std::nullopt;
}

}  // namespace pelmar
