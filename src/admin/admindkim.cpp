// The DKIM key verbs. See admindkim.h.
#include "admin/admindkim.h"

#include <cstdio>
#include <ctime>

#include "mailauth/dkimkeys.h"

namespace pelmar {

namespace {

// The "e" keeps the default selectors of an RSA and an Ed25519 key made in the same month apart,
// so the second key isn't refused because the first one's file exists.
std::string DefaultSelector(TDkimKeyType type) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y%m", &local);
  return std::string(text) + (type == TDkimKeyType::kEd25519 ? "e" : "");
}

}  // namespace

std::string DkimRecordLine(const TDkimSigningKey& key) {
  return TxtRecordLine(key.Selector + "._domainkey." + key.Domain + ".", KeyRecord(key));
}

int DkimKeygen(const TAdminContext& context, const std::vector<std::string>& operands) {
  TDkimKeyType type = TDkimKeyType::kRsa;
  std::vector<std::string> names = operands;
  // The type word counts only as the last of several operands, so a lone "rsa" is taken as the
  // domain. "example.org ed25519" leaves one name, and the selector gets its default.
  if (names.size() > 1 && (names.back() == "rsa" || names.back() == "ed25519")) {
    if (names.back() == "ed25519") type = TDkimKeyType::kEd25519;
    names.pop_back();
  }
  // Only too many names are refused here; names[0] below relies on the caller passing at least one
  // operand.
  if (names.size() > 2) return Refuse("usage: pelmar dkim keygen DOMAIN [SELECTOR] [rsa|ed25519]");
  const std::string selector = names.size() > 1 ? names[1] : DefaultSelector(type);
  std::string error;
  std::unique_ptr<TDkimSigningKey> key = MakeKey(context.DataDir, names[0], selector, type, error);
  if (!key) return Refuse(error);
  std::printf("%s\n", DkimRecordLine(*key).c_str());
  return 0;
}

int DkimShow(const TAdminContext& context, const std::vector<std::string>&) {
  TDkimKeys keys;
  std::vector<std::string> problems;
  // A problem doesn't stop the listing: the keys that were loaded are still printed, and only the
  // exit status tells that something was wrong.
  keys.Load(context.DataDir, problems);
  for (const std::string& problem : problems) std::fprintf(stderr, "pelmar: %s\n", problem.c_str());
  for (const TDkimSigningKey& key : keys.All()) std::printf("%s\n", DkimRecordLine(key).c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace pelmar
