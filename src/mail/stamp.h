// Stamping of received messages: the header scan, the message identifiers,
// the stamped lines put in front of the header and the folding of the
// Received line.
//
//   ScanHeader(path, alive): which of Message-ID, From, To and Date the
//     header of the file holds, and whether an empty line ends it. A file
//     that can't be read reads as an empty message without header end; a
//     scan cut short because the alive flag dropped is marked Stopped (its
//     marks are incomplete and must not be used for stamping).
//   ShortId(tick), LongId(shortId, seconds, random): "pel%5.5X" and
//     "%s$%.0f$%5.5x".
//   FoldReceived(line): the formed line (CR LF included) broken before a
//     blank or TAB once a line passes 60 characters.
//   ReceivedWithTls(template, tls): the Received template with the TLS of
//     the connection ("using <protocol cipher>") as a comment in front of
//     its last ";" (the date part), or at its end; the template itself
//     without TLS.
//   ReceivedWith(extended, tls, authenticated): the protocol word of the
//     Received line: "SMTP" after HELO in clear without login, else "ESMTP"
//     with "S" for TLS and "A" for a login after it.
//   ReceivedAddress(addr): the peer's address as the Received line's "$a"
//     gives it inside its brackets: an IPv6 address with the "IPv6:" tag of
//     an address literal, any other text as it is.
//   ReceivedFrom(envelope): who sent it: the peer's host name, else the
//     name it gave in HELO or EHLO (letters, digits and ".-_:[]" only), else
//     "unknown".
//   StampedLines(...): the lines written before the message's own header,
//     in their fixed order.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/lifetime.h"

namespace pelmar {

struct TDf;

struct THeaderMarks {
  bool MessageId = false;
  bool From = false;
  bool To = false;
  bool Date = false;
  bool HeaderEnd = false;
  bool Stopped = false;
};

THeaderMarks ScanHeader(const std::string& path, const TLifetime* alive);
std::string ShortId(uint32_t tick);
std::string LongId(const std::string& shortId, double seconds, unsigned random);
std::string FoldReceived(std::string_view line);
std::string ReceivedWithTls(std::string_view received, std::string_view tls);
std::string ReceivedAddress(const std::string& addr);
std::string ReceivedWith(bool extended, bool tls, bool authenticated);
std::string ReceivedFrom(const TDf& envelope);

// `received` is the expanded Received template; `userBox` adds Return-Path
// and X-UIDL (user mailboxes, not the queue).
std::string StampedLines(const TDf& envelope, const THeaderMarks& marks, bool userBox,
                         const std::string& received, const std::string& longId,
                         const std::string& serverName);

}  // namespace pelmar
