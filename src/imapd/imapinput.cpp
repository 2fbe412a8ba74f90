// Reading IMAP commands with their literals: see imapinput.h.
#include "imapd/imapinput.h"

#include "imapd/imapparser.h"
#include "net/sessionlink.h"

namespace pelmar {

namespace {

// Assembles one IMAP command from lines and counted literal octets, answering the client itself
// when a bound is passed. Read takes a raw line, cuts its end with ChopEnd and asks
// TrailingLiteral whether octets follow; it loops until a line announces none. TagOf supplies the
// tag for refusals, and MaskImapSecret goes to the link with the reads made before the first
// literal.
void ChopEnd(std::string& line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
}

}  // namespace

std::string TagOf(std::string_view line) {
  std::string_view tag = line.substr(0, line.find(' '));
  if (tag.empty() || tag.size() > 64) return "*";
  // IsAtomChar lets '+' through, but an IMAP tag may not hold one, so it is excluded here.
  for (char c : tag)
    if (!TImapParser::IsAtomChar(c) || c == '+') return "*";
  return std::string(tag);
}

std::string MaskImapSecret(std::string_view line) {
  // "tag LOGIN user password": what follows the user goes.
  TImapParser parser(line);
  if (!parser.Atom() || !parser.Space()) return std::string(line);
  std::optional<std::string> verb = parser.Atom();
  if (!verb || !SameWord(*verb, "LOGIN") || !parser.Space() || !parser.AString() || !parser.Space())
    return std::string(line);
  // Rest() is the password, so cutting its length keeps the text before it: "a1 LOGIN bob secret"
  // becomes "a1 LOGIN bob ****".
  return std::string(line.substr(0, line.size() - parser.Rest().size())) + "****";
}

bool TImapInput::Read(std::string& command, const TLimitOf& limitOf, TResult& result) {
  command.clear();
  result = TResult::kCommand;
  std::string line;
  uint64_t limit = 0;
  int literals = 0;
  size_t lines = 0;
  while (true) {
    if (!link_.RecvRawLine(line, literals == 0 ? &MaskImapSecret : nullptr)) return false;
    ChopEnd(line);
    lines += line.size();
    if (literals == 0) limit = limitOf(line);
    command += line;
    const std::string tag = TagOf(command);
    if (lines > kMaxCommand) {
      result = TResult::kFatal;
      send_(tag + " BAD Command line too long");
      return true;
    }
    bool sync = true;
    std::optional<uint64_t> length = TrailingLiteral(line, sync);
    if (!length) return true;
    if (!sync && *length > nonSyncLimit_) {
      result = TResult::kFatal;
      send_(tag + " BAD [TOOBIG] A literal sent without waiting may hold " +
            std::to_string(nonSyncLimit_) + " octets");
      return true;
    }
    if (++literals > kMaxLiterals || *length > limit) {
      // A client that waits sends nothing more of this command; one that
      // doesn't would send octets we can't take.
      result = sync ? TResult::kRefused : TResult::kFatal;
      send_(tag + (*length > limit ? " NO [TOOBIG] Literal too big" : " BAD Too many literals"));
      return true;
    }
    // The go-ahead has to leave before RecvBytes, or both sides would wait for each other.
    if (sync && !send_("+ Ready for literal data")) return false;
    std::string bytes;
    if (*length > 0 && !link_.RecvBytes(bytes, static_cast<size_t>(*length))) return false;
    // ChopEnd removed the line end, and TImapParser::Literal insists on CR LF between "}" and the
    // octets, so it is put back.
    command += "\r\n";
    command += bytes;
  }
}

}  // namespace pelmar
