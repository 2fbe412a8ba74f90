// TAcmePage: the "ACME" page of the SMTP/POP3 server dialog: the names of
// the certificate the servers get and renew by themselves, the acceptance
// of the CA's terms, the CA's directory address, the contact addresses, how
// the names are proven (challenge, ports, web server folder), the key type
// and the wait before a retry.
//
//   Fill(options): shows the ACME settings.
//   Apply(options): puts the page's values into the options.
//   Numbers(): the number fields with their names, for the range check of OK.
#pragma once

#include <QWidget>
#include <vector>

#include "dialogs/numberedit.h"
#include "mail/mailoption.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace pelmar {

class TAcmePage : public QWidget {
 public:
  TAcmePage();

  void Fill(const TMailOption& o);
  void Apply(TMailOption& o) const;
  std::vector<TNumberField> Numbers() const;

  QLineEdit* EditAcmeNames;
  QCheckBox* CheckBoxAcmeAcceptTerms;
  QLineEdit* EditAcmeDirectory;
  QLineEdit* EditAcmeContact;
  QComboBox* ComboAcmeChallenge;  // items in the order of TAcmeChallenge
  TNumberEdit* EditAcmeHttpPort;
  TNumberEdit* EditAcmeTlsPort;
  QLineEdit* EditAcmeWebroot;
  QComboBox* ComboAcmeKeyType;  // items in the order of TAcmeKeyType
  TNumberEdit* EditAcmeRetry;
};

}  // namespace pelmar
