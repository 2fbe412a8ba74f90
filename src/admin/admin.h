// The administration verbs: what the window's dialogs do, for machines
// without a display. Each works on one data directory and writes the files
// with the same writers and rules as the dialogs and the engine, so it is
// safe while the service runs; the service takes a change on its next
// reload (SIGHUP, `systemctl reload pelmar`).
//
//   pelmar user list | add NAME | passwd NAME | disable NAME | enable NAME | remove NAME
//   pelmar alias list | add NAME MEMBER... | remove NAME
//   pelmar queue list | flush | remove ID | release ID
//   pelmar block list | remove ADDRESS
//   pelmar check [--dns [ADDRESS...]]
//   pelmar log [mail|dns] [-f]
//
//   RunAdmin(context, words): runs the verb `words` names. Exit status 0
//     when done, 1 when refused or failed (one line on standard error says
//     why, and nothing was changed), 2 for a verb used the wrong way.
//   AdminUsage(): one usage line per verb, for the help text.
//   Shared by the verbs: Refuse(text) prints "pelmar: " + text and gives 1;
//     FileText / TerminalText convert between the terminal's UTF-8 and the
//     files' CP932; NameOperand(typed) is an operand in its CP932 form, or
//     none after a line saying it can't be written so; NameRefusal(kind,
//     name) is the reason a user or alias name can't be stored, or empty;
//     TxtRecordLine(owner, text) is a TXT record as a zone-file line, its
//     text in pieces a character string can hold.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

struct TAdminContext {
  std::string DataDir;  // ends in '/'
  bool Stdin = false;   // passwords come from standard input
  bool Follow = false;  // the log verb goes on showing what is written
  bool Dns = false;     // check: also what the DNS publishes about the office's mail
};

int RunAdmin(const TAdminContext& context, const std::vector<std::string>& words);
std::string AdminUsage();

int Refuse(const std::string& text);
std::optional<std::string> FileText(std::string_view utf8);
std::string TerminalText(std::string_view cp932);
std::optional<std::string> NameOperand(const std::string& typed);
std::string NameRefusal(const char* kind, std::string_view name);
std::string TxtRecordLine(const std::string& owner, const std::string& text);

}  // namespace pelmar
