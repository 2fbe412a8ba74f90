// The organisational domain by the Public Suffix List. See orgdomain.h.
#include "mailauth/orgdomain.h"

#include <libpsl.h>

#include <memory>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

struct TPslFree {
  void operator()(psl_ctx_t* list) const { psl_free(list); }
};

const psl_ctx_t* SuffixList() {
  // Loaded on the first call and kept until the program ends. A failed load is kept too: the
  // pointer stays null and the file is not tried again.
  static const std::unique_ptr<psl_ctx_t, TPslFree> list(psl_load_file(kPublicSuffixFile));
  return list.get();
}

std::string Lower(std::string_view text) {
  std::string out = AsciiLower(text);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::string OrganizationalDomain(std::string_view domain) {
  std::string name = Lower(domain);
  const psl_ctx_t* list = SuffixList();
  if (list == nullptr || name.empty()) return name;
  // The result points into `name`, so it is copied into a string before `name` goes away. Null
  // means there is no registrable part, as for "co.uk".
  const char* registered = psl_registrable_domain(list, name.c_str());
  return registered != nullptr ? std::string(registered) : name;
}

bool AlignedDomains(std::string_view a, std::string_view b, bool strict) {
  // Without this check two missing domains would compare equal and count as aligned.
  if (a.empty() || b.empty()) return false;
  if (strict) return Lower(a) == Lower(b);
  return OrganizationalDomain(a) == OrganizationalDomain(b);
}

}  // namespace pelmar
