// TFilterPage: the "フィルタ" page of the SMTP/POP3 server dialog: the mail
// filters and their time-out, where spam goes, the DNS lists and their
// threshold, greylisting, and the blocks of password guessers.
//
//   Fill(options): shows the settings.
//   Apply(options): puts the page's values into the options; an entry of a
//     list that the server would leave out is kept as written (the server
//     logs it and pelmar check names it).
//   Numbers(): the number fields with their names, for the range check of OK.
#pragma once

#include <QWidget>
#include <vector>

#include "dialogs/numberedit.h"
#include "mail/mailoption.h"

class QCheckBox;
class QLineEdit;

namespace pelmar {

class TFilterPage : public QWidget {
 public:
  TFilterPage();

  void Fill(const TMailOption& o);
  void Apply(TMailOption& o) const;
  std::vector<TNumberField> Numbers() const;

  QLineEdit* EditMilters;
  TNumberEdit* EditMilterTimeOut;
  QCheckBox* CheckBoxJunkFolder;
  QLineEdit* EditDnsBlocklists;
  QLineEdit* EditDnsDomainBlocklists;
  TNumberEdit* EditDnsBlocklistThreshold;
  QCheckBox* CheckBoxGreylisting;
  TNumberEdit* EditGreylistDelay;
  TNumberEdit* EditLoginFailures;
  TNumberEdit* EditLoginFailureWindow;
  TNumberEdit* EditLoginBlockTime;
  TNumberEdit* EditLoginBlockMax;
};

}  // namespace pelmar
