// TImapPage: the "IMAPサーバ" page of the SMTP/POP3 server dialog: the
// addresses and ports of the IMAP server (IMAPS, 0 for none), STARTTLS, the
// refusal of passwords before TLS, the wait between commands, and the bounds
// of the logged-in sessions (in all, and of one user from one address).
//
//   Fill(options): shows the IMAP settings.
//   Apply(options): puts the page's values into the options.
//   Numbers(): the number fields with their names, for the range check of OK.
#pragma once

#include <QWidget>
#include <vector>

#include "dialogs/numberedit.h"
#include "mail/mailoption.h"

class QCheckBox;
class QLineEdit;

namespace pelmar {

class TImapPage : public QWidget {
 public:
  TImapPage();

  void Fill(const TMailOption& o);
  void Apply(TMailOption& o) const;
  std::vector<TNumberField> Numbers() const;

  QLineEdit* EditImapBindAddr;
  TNumberEdit* EditImapPort;
  TNumberEdit* EditImapsPort;
  QCheckBox* CheckBoxImapStartTls;
  QCheckBox* CheckBoxImapTlsLogin;
  TNumberEdit* EditImapServerTimeOut;
  TNumberEdit* EditImapSessions;
  TNumberEdit* EditImapSessionsPerUser;
};

}  // namespace pelmar
