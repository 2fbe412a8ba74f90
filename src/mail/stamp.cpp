// Stamping of received messages.
#include "mail/stamp.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "foundation/conf.h"
#include "foundation/format.h"
#include "foundation/lifetime.h"
#include "net/address.h"
#include "store/mailbox.h"

namespace pelmar {

namespace {

constexpr size_t kFoldAfter = 60;

}  // namespace

THeaderMarks ScanHeader(const std::string& path, const TLifetime* alive) {
  THeaderMarks marks;
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return marks;
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  for (;;) {
    // Asked before each line, so a stop ends even a very long header scan at the next line.
    if (alive->Alive() != 1) {
      marks.Stopped = true;
      break;
    }
    // getline allocates the buffer and grows it as needed, so one buffer serves all lines. The
    // loop is left only by break, which leads every way out past the free below. End of file and a
    // read error both leave HeaderEnd false.
    if ((length = ::getline(&buffer, &capacity, file.get())) <= 0) break;
    std::string_view line(buffer, static_cast<size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      marks.HeaderEnd = true;
      break;
    }
    if (IsKey(line, "Message-ID:")) marks.MessageId = true;
    if (IsKey(line, "From:")) marks.From = true;
    if (IsKey(line, "To:")) marks.To = true;
    if (IsKey(line, "Date:")) marks.Date = true;
  }
  std::free(buffer);
  return marks;
}

// Five is the least number of digits, not the most: tick 0x1A2B gives "pel01A2B", 0x123456 gives
// "pel123456".
std::string ShortId(uint32_t tick) { return Format("pel%5.5X", tick); }

std::string LongId(const std::string& shortId, double seconds, unsigned random) {
  return Format("%s$%.0f$%5.5x", shortId.c_str(), seconds, random);
}

std::string FoldReceived(std::string_view line) {
  std::string out;
  size_t start = 0;  // start of the current output line within `line`
  size_t blank = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    // The blank a folded line begins with must not be chosen again: cutting there would put out an
    // empty line, which ends a mail header.
    if ((line[i] == ' ' || line[i] == '\t') && i > start) blank = i;
    // With blanks at 20 and 50, the 61st character (i = 60) cuts at 50: 50 characters go out, and
    // the blank itself opens the next line, which marks it as a continuation. No later blank has
    // been passed, so the scan need not go back. A stretch without blanks stays whole, however
    // long.
    if (i - start + 1 > kFoldAfter && blank != std::string_view::npos) {
      out.append(line.substr(start, blank - start));
      out += "\r\n";
      start = blank;
      blank = std::string_view::npos;
    }
  }
  out.append(line.substr(start));
  return out;
}

std::string ReceivedWithTls(std::string_view received, std::string_view tls) {
  std::string out(received);
  if (tls.empty()) return out;
  std::string note = " (using ";
  // The result is still a template, where "$" begins a variable; doubled, it stands for itself.
  for (char c : tls) note += c == '$' ? std::string("$$") : std::string(1, c);
  note += ')';
  // With "TLSv1.3", "by mx; now" becomes "by mx (using TLSv1.3); now".
  size_t semi = out.rfind(';');
  out.insert(semi == std::string::npos ? out.size() : semi, note);
  return out;
}

std::string ReceivedWith(bool extended, bool tls, bool authenticated) {
  if (!extended && !tls && !authenticated) return "SMTP";
  return std::string("ESMTP") + (tls ? "S" : "") + (authenticated ? "A" : "");
}

// A HELO name is the client's own word: one that could be read as another
// part of the line (a comment, the date part) is not taken.
bool PlainHeloName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // isalnum is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view(".-_:[]").find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

std::string ReceivedAddress(const std::string& addr) {
  std::optional<TAddress> address = TAddress::Parse(addr);
  return address && address->IsV6() ? "IPv6:" + address->Text() : addr;
}

std::string ReceivedFrom(const TDf& envelope) {
  if (!envelope.Host.empty()) return envelope.Host;
  return PlainHeloName(envelope.Helo) ? envelope.Helo : "unknown";
}

std::string StampedLines(const TDf& envelope, const THeaderMarks& marks, bool userBox,
                         const std::string& received, const std::string& longId,
                         const std::string& serverName) {
  std::string lines;
  // The null sender of a delivery report is "<>", never an empty header.
  if (userBox) lines += "Return-Path: " + (envelope.From.empty() ? "<>" : envelope.From) + "\r\n";
  lines += FoldReceived("Received: " + received + "\r\n");
  // From here on a header is added only where the scan found none, so the message keeps its own
  // and gets no second one.
  if (!marks.MessageId) lines += "Message-ID: <" + longId + "@" + serverName + ">\r\n";
  if (!marks.From) lines += "From: <" + envelope.From + ">\r\n";
  if (!marks.To) lines += "To: <" + envelope.To + ">\r\n";
  if (!marks.Date) lines += "Date: " + envelope.Date + "\r\n";
  if (userBox) lines += "X-UIDL: " + envelope.Id + "\r\n";
  if (!marks.HeaderEnd) lines += "\r\n";
  return lines;
}

}  // namespace pelmar
