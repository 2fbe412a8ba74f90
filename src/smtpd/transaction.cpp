// One SMTP mail transaction: its envelope and its temporary file.
#include "smtpd/transaction.h"

#include "store/tmp.h"

namespace pelmar {

TSmtpTransaction::TSmtpTransaction(TTmp& tmp, std::string sender,
                                   std::function<bool(std::string_view)> isLocal)
    : Sender(std::move(sender)), Rcpts(std::move(isLocal)), tmp_(tmp) {
  TmpFile = tmp_.CreateSpool(TmpPath);
}

TSmtpTransaction::~TSmtpTransaction() {
  if (TmpFile) TmpFile->Close();
  TmpFile.reset();
  tmp_.ReleaseSpool(TmpPath);
}

void TSmtpTransaction::StartData() {
  DataSize = 0;
  Hops = 0;
  InHeader = true;
  GuardLogged = false;
  pending_.clear();
}

bool TSmtpTransaction::WriteDataLine(std::string_view text) {
  pending_.append(text);
  pending_.append("\r\n");
  return pending_.size() < kWriteBuffer || Flush();
}

bool TSmtpTransaction::Flush() {
  if (!TmpFile) return false;
  bool ok = pending_.empty() || TmpFile->Write(pending_);
  pending_.clear();
  return ok;
}

bool TSmtpTransaction::Close() { return TmpFile && TmpFile->Close(); }

}  // namespace pelmar
