// `TSmtpTransaction`: one SMTP mail transaction, from an accepted MAIL to
// the end of its data (stored or refused), RSET, or the end of the
// session. The session holds it in a std::optional, so that nothing of a
// transaction outlives it; its end gives the temporary file back.
//
//   Constructor (tmp, sender, isLocal): the envelope sender, an empty
//     recipient list, and the temporary file the message text goes to
//     (TTmp::CreateSpool); Opened() is false when it could not be made.
//   StartData(): the counts of a new message text (size, hops, header).
//   WriteDataLine(text): the text and CR LF, gathered and written to the
//     file in pieces of kWriteBuffer; Flush() writes what is gathered,
//     Close() then closes the file. Each is false when the disk refused.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "smtpd/rcpt.h"

namespace pelmar {

class TTmp;
class TTmpFile;

class TSmtpTransaction {
 public:
  // Received data is written to the temporary file in pieces of this size.
  static constexpr size_t kWriteBuffer = 64 * 1024;

  TSmtpTransaction(TTmp& tmp, std::string sender, std::function<bool(std::string_view)> isLocal);
  ~TSmtpTransaction();
  TSmtpTransaction(const TSmtpTransaction&) = delete;
  TSmtpTransaction& operator=(const TSmtpTransaction&) = delete;

  bool Opened() const { return TmpFile != nullptr; }
  void StartData();
  bool WriteDataLine(std::string_view text);
  bool Flush();
  bool Close();

  std::string Sender;
  TRcptList Rcpts;
  std::string TmpPath;
  bool InHeader = false;
  long long DataSize = 0;    // the data lines' lengths, as received
  int Hops = 0;              // Received lines in the header of the message
  bool GuardLogged = false;  // a doubled lone dot was logged for this message

 private:
  TTmp& tmp_;
  std::unique_ptr<TTmpFile> TmpFile;
  std::string pending_;  // data not yet written to TmpFile
};

}  // namespace pelmar
