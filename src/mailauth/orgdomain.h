// Organisational domains: the part of a domain name its owner registered
// ("mail.example.co.uk" -> "example.co.uk"), by the Public Suffix List the
// system keeps in kPublicSuffixFile, read once when first asked.
//
//   OrganizationalDomain(domain): the public suffix with one more label of
//     `domain` before it, in small letters; the domain itself when it is a
//     public suffix or has no label more. Without a readable list every
//     domain is its own organisational domain, so nothing is taken as
//     aligned that the list might tell apart.
//   AlignedDomains(a, b, strict): strict: the same name; relaxed: the same
//     organisational domain (ASCII case ignored either way).
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

inline constexpr const char* kPublicSuffixFile = "/usr/share/publicsuffix/public_suffix_list.dat";

std::string OrganizationalDomain(std::string_view domain);
bool AlignedDomains(std::string_view a, std::string_view b, bool strict);

}  // namespace pelmar
