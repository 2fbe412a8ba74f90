// TTlsPage: the "TLS" page of the SMTP/POP3 server dialog: the certificate
// chain and key files of the servers, the extra CA file the clients trust,
// which listeners use TLS (STARTTLS, STLS, the SMTPS, submission and POP3S
// ports, 0 for none), the refusal of USER/PASS before TLS, and whether
// outgoing mail follows what exchangers publish (DANE, MTA-STS).
//
//   Fill(options): shows the TLS settings.
//   Apply(options): puts the page's values into the options.
//   Numbers(): the port fields with their names, for the range check of OK.
#pragma once

#include <QWidget>
#include <vector>

#include "dialogs/numberedit.h"
#include "mail/mailoption.h"

class QCheckBox;
class QLineEdit;

namespace pelmar {

class TTlsPage : public QWidget {
 public:
  TTlsPage();

  void Fill(const TMailOption& o);
  void Apply(TMailOption& o) const;
  std::vector<TNumberField> Numbers() const;

  QLineEdit* EditTlsCertFile;
  QLineEdit* EditTlsKeyFile;
  QLineEdit* EditTlsCaFile;
  QCheckBox* CheckBoxSmtpStartTls;
  TNumberEdit* EditSmtpsPort;
  TNumberEdit* EditSubmissionPort;
  QCheckBox* CheckBoxPop3Stls;
  TNumberEdit* EditPop3sPort;
  QCheckBox* CheckBoxPop3TlsLogin;
  QCheckBox* CheckBoxDane;
  QCheckBox* CheckBoxMtaSts;
};

}  // namespace pelmar
