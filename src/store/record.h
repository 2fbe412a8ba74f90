// `TDf`: the record of one stored message (the "DF_" file), its status, and
// `TMList`, one listed message.
//
// The record is twelve lines ending in CR LF, in the order of the fields
// below; a text field holds no line break (CR and LF are written as
// blanks). The status is written as its number: one digit for each state
// this program writes, so that a change of state is a change of one byte in
// place; a record written elsewhere may hold any number, which is kept.
//
//   StatusIsOneDigit(text): whether the status of the record text is one
//     digit (then a status of one digit is written over it in place);
//     StatusDigit(status) is that digit.
//   SmallChange(before, after): the bytes [from, to) in which `after`
//     differs from `before`, when both have the same length and the change
//     lies within the first disk sector (written whole: a crash leaves one
//     text or the other); none otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace pelmar {

enum class TStatus : int {
  kStoring = 0,  // being stored: never listed as ready
  kReady = 1,    // visible to POP3 and to the queue
  kSending = 2,  // a queue entry whose delivery attempt runs
};

// The record of one stored message, in file order.
struct TDf {
  TStatus Status = TStatus::kStoring;
  int Tries = 0;
  double TryTime = 0;
  int Bounce = 0;  // 1 for a delivery status message made by the system
  double ArriveTime = 0;
  std::string From;  // envelope sender, without angle brackets
  std::string To;    // envelope recipient of this copy
  std::string Host;
  std::string Addr;
  std::string Date;  // arrival date, RFC 822 form
  int Size = 0;      // size of the MF_ file in bytes
  std::string Id;    // the part before the first '$' is the message identifier
  // What the session knew of the message's arrival, for its Received line;
  // not part of the stored record. The TLS protocol and cipher (empty in
  // clear), the name the client gave in HELO or EHLO, and the protocol word.
  std::string Tls;
  std::string Helo;
  std::string With = "SMTP";
  // The copies for other hosts get DKIM signatures (mail of a local sender
  // from AllowHosts or after a login).
  bool Sign = false;
  // For a copy an alias forwards to another host: the alias's domain, whose
  // key seals it with an ARC set.
  std::string ForwardedBy;
  // A filter called the message spam: a user's copy goes to the user's Junk
  // folder when there is one.
  bool Junk = false;

  // A new record: counters 0, `ArriveTime` now; an empty `date` gives the
  // current date in RFC 822 form.
  static TDf Create(std::string from, std::string to, std::string host, std::string addr,
                    std::string date = {});
  // The twelve lines, each ended by CR LF.
  std::string Text() const;
  // Parses the twelve lines; false when fewer than twelve are present.
  bool Parse(const std::string& text);
  // The identifier printed in log lines: `Id` up to its first '$'.
  std::string ShortId() const;
};

enum { MLIST_MAX = 1000 };

// One listed message: its base name and its own copy of the record.
struct TMList {
  std::string Base;
  TDf Df;
};

bool StatusIsOneDigit(const std::string& text);
char StatusDigit(TStatus status);
std::optional<std::pair<size_t, size_t>> SmallChange(const std::string& before,
                                                     const std::string& after);

}  // namespace pelmar
