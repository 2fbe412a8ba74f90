// TAuthPage: the "送信ドメイン認証" page of the SMTP/POP3 server dialog:
// the checks of received mail (SPF, DKIM, Authentication-Results), what
// becomes of mail failing its domain's DMARC policy, the DKIM signing of
// the office's outgoing mail and the SRS secret of forwarded mail.
//
//   Fill(options): shows the settings.
//   Apply(options): puts the page's values into the options.
#pragma once

#include <QWidget>

#include "mail/mailoption.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace pelmar {

class TAuthPage : public QWidget {
 public:
  TAuthPage();

  void Fill(const TMailOption& o);
  void Apply(TMailOption& o) const;

  QCheckBox* CheckBoxMailAuth;
  QCheckBox* CheckBoxSpfReject;
  QComboBox* ComboDmarcReject;
  QComboBox* ComboDmarcQuarantine;
  QCheckBox* CheckBoxDkimSign;
  QLineEdit* EditSrsSecretFile;
};

}  // namespace pelmar
