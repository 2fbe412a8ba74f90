// What to fix after an authentication refusal. See authrefusal.h.
#include "queue/authrefusal.h"

#include <cctype>

namespace pelmar {

namespace {

// The enhanced status code after the reply code ("5.7.26"), or empty.
std::string_view EnhancedCode(std::string_view reply) {
  // Anything shorter than five characters can't hold a reply code, its separator and more text.
  // The first four are then dropped unchecked, so "550 5.7.26 text" and "550-5.7.26 text" both
  // leave "5.7.26".
  if (reply.size() < 5) return {};
  reply.remove_prefix(4);
  const size_t end = reply.find_first_of(" \t");
  const std::string_view code = reply.substr(0, end);
  return code.size() >= 5 && code[1] == '.' ? code : std::string_view();
}

// Only the reply is put in upper case, so `word` has to be passed in capitals. It matches
// anywhere, even inside a longer word.
bool Names(std::string_view reply, std::string_view word) {
  std::string upper(reply);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find(word) != std::string::npos;
}

}  // namespace

std::string AuthRefusalAdvice(std::string_view reply) {
  const std::string_view code = EnhancedCode(reply);
  const bool security = code.substr(0, 4) == "5.7." || code.substr(0, 4) == "4.7.";
  const bool spf = Names(reply, "SPF"), dkim = Names(reply, "DKIM"), dmarc = Names(reply, "DMARC");
  const bool provider = code == "5.7.26" || code == "4.7.26" || code == "5.7.515";
  // The words alone are not enough: "550 5.7.1 DKIM failed" gets the DKIM part, while "550 5.7.1
  // relaying denied" and a reply without an enhanced code get nothing.
  if (!security || (!provider && !spf && !dkim && !dmarc)) return {};
  const bool all = !spf && !dkim && !dmarc;
  std::string advice = "the receiver wants proof of the sender's origin:";
  if (spf || all)
    advice +=
        " publish an SPF record of the sender's domain that covers this server's address "
        "(\"v=spf1 mx a -all\");";
  if (dkim || all)
    advice +=
        " sign with DKIM (pelmar dkim keygen DOMAIN makes the key and prints the TXT "
        "record to publish);";
  if (dmarc || all)
    advice +=
        " publish a DMARC record at _dmarc.DOMAIN (\"v=DMARC1; p=none\") and let SPF or "
        "DKIM be of the From domain;";
  // At least one part was added above, each ending in a semicolon; the last one is cut off here.
  advice.pop_back();
  return advice;
}

}  // namespace pelmar
