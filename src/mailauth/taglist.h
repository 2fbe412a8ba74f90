// Tag lists ("v=1; a=rsa-sha256; d=example.com"), the form of DKIM
// signatures and keys, ARC sets and DMARC records.
//
//   ParseTagList(text, out): the tags in their order, names as written and
//     values with the folding whitespace at both ends trimmed; false for a
//     tag without "=", a bad name or a tag given twice.
//   TagValue(tags, name): the value of a tag (names compared exactly), or
//     null.
//   WithoutBlanks(text): the text without blanks, TABs and line ends (the
//     base64 tags may be folded anywhere).
//   DecodeBase64(text, out): strict base64 (whitespace ignored); false for
//     anything else.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar {

using TTagList = std::vector<std::pair<std::string, std::string>>;

bool ParseTagList(std::string_view text, TTagList& out);
const std::string* TagValue(const TTagList& tags, std::string_view name);
std::string WithoutBlanks(std::string_view text);
bool DecodeBase64(std::string_view text, std::string& out);

}  // namespace pelmar
