// The settings manual page, from the settings tables.
#include "app/confmanual.h"

#include <vector>

#include "dns/dnsoption.h"
#include "mail/mailoption.h"

namespace pelmar {

namespace {

// Text as roff prints it: backslashes escaped, and no line beginning with
// a control character.
std::string Escaped(std::string_view text) {
  std::string out;
  // One pass over the input, so the backslash an escape adds is never escaped itself: a\b-c
  // becomes a\eb\-c. The escaped hyphen prints as a plain minus, which keeps option and key names
  // copyable.
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  // A leading dot or quote would make roff take the line for a request and drop it from the page;
  // the zero-width \& in front prevents that, so .conf becomes \&.conf. Only the start of the
  // whole text is guarded, not lines after a break inside it.
  if (out.starts_with('.') || out.starts_with('\'')) out.insert(0, "\\&");
  return out;
}

// Returns finished roff with font changes in it, so the caller must not pass the result through
// Escaped again. A folder default of mail-box gives \fImail\-box\fR in the data directory.
std::string DefaultText(const TSettingDoc& doc) {
  if (doc.Folder)
    return doc.Default.empty() ? "the data directory"
                               : "\\fI" + Escaped(doc.Default) + "\\fR in the data directory";
  // Bold markup around an empty default would print as nothing and leave the sentence without a
  // value.
  if (doc.Default.empty()) return "none";
  return "\\fB" + Escaped(doc.Default) + "\\fR";
}

// Keeps the order of the table. Each entry ends with a newline, because roff recognises the next
// .TP only at the start of a line.
std::string Entries(const std::vector<TSettingDoc>& docs) {
  std::string text;
  for (const TSettingDoc& doc : docs) {
    text += ".TP\n\\fB" + Escaped(doc.Name) + "\\fR=\\fI" + Escaped(doc.Type) + "\\fR\n";
    text += Escaped(doc.Help) + "\n";
    // An empty text must add no line, since roff prints a blank line as vertical space.
    if (!doc.OutOfBounds.empty()) text += Escaped(doc.OutOfBounds) + "\n";
    text += "Default: " + DefaultText(doc) + ".";
    if (doc.WrittenWhenSet) text += " Written only once the file holds it or it is set.";
    text += "\n";
  }
  return text;
}

// A raw string, so its backslashes reach roff unchanged. It must keep the @VERSION@ mark and end
// with a newline, as the first entry follows directly.
constexpr char kHead[] =
    R"(.\" The settings files of pelmar; written from the settings tables of the
.\" program at build time.
.TH PELMAR.CONF 5 "2026" "Pelmar @VERSION@" "File Formats"
.SH NAME
pelmar.conf \- settings files mail.conf and dns.conf of pelmar
.SH SYNOPSIS
.IR DATA-DIR /mail.conf
.br
.IR DATA-DIR /dns.conf
.SH DESCRIPTION
.I mail.conf
holds the settings of the mail services (SMTP, POP3, the queue and
auto-receive),
.I dns.conf
those of the resolver and the DNS server. Both live in the data directory of
.BR pelmar (8)
and are read at every start and reload of the server; a missing file, or a
key missing from a file, means the default given below.
.SH FORMAT
The files are Shift-JIS (CP932) text with CR LF line ends; a line ending in
LF alone is read as well. Each line holds one setting: the key, \(aq=\(aq and
the values. Empty lines and lines that begin with \(aq#\(aq are skipped.
.PP
A line belongs to the key its text begins with, compared without regard to
letter case; where two keys fit, the longer wins. A line that begins with
no key is logged as
.B Syntax Error
and skipped; the other lines still apply. The values follow the first
\(aq=\(aq, separated by blanks or TABs; a value in double quotes may hold
blanks. At most 30 values are read from a line. A line without values
changes nothing, except for the lists that say otherwise. Numbers are
decimal; text that is no number reads as 0. Folders and files given
relative are taken inside the data directory; a folder gets a trailing
\(aq/\(aq.
.PP
The settings dialogs of the window write every key of the files\(aq original
format in the order below. Keys added since are written only once the file
holds them or they are set, so that a file of the original format reads
and is written back unchanged. The program rewrites these files itself:
comments and the order of a hand-edited file are not kept.
.PP
.B pelmar check
reads both files, as every other settings file of the data directory,
with the readers of the server and prints
.IR file : line :
and what was read for every line that is skipped or read otherwise than
it is written: no such key, a value that is no number or out of its
bounds, too many values, a key name with more letters than the key.
.SH MAIL.CONF
)";

constexpr char kDns[] = R"(.SH DNS.CONF
)";

constexpr char kTail[] = R"(.SH FILES
.TP
.IR DATA-DIR /mail.conf
.TP
.IR DATA-DIR /dns.conf
.SH SEE ALSO
.BR pelmar (8)
)";

}  // namespace

std::string ConfManual(const std::string& version) {
  std::string head = kHead;
  // 9 is the length of @VERSION@. Without the mark, find returns npos and replace throws
  // std::out_of_range. The version goes in unescaped inside a quoted .TH argument, so it must hold
  // no double quote.
  head.replace(head.find("@VERSION@"), 9, version);
  return head + Entries(MailConfDocs()) + kDns + Entries(DnsConfDocs()) + kTail;
}

}  // namespace pelmar
