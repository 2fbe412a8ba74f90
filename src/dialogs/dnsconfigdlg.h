// TDnsConfigDlg ("DNSサーバ　設定ダイアログ"): the options of "dns.conf":
// where the DNS server listens, the name lookup of its peers, forwarding,
// the directory of named.ca, the DNS log, and on the server page its
// receiving threads, the cache bound, the response rate per source and
// whom it resolves for.
//
//   TDnsConfigDlg(parent, dataDir): reads dataDir + "dns.conf" over the
//     defaults for the data directory (its syntax errors are not shown).
//   OK refuses a number outside its range (port 1 to 65535 and the like)
//   or a host-list entry it can't read with an error box; otherwise it
//   rewrites the file, or reports a file that can't be written and stays
//   open.
#pragma once

#include <string>

#include "dialogs/settingsdialog.h"
#include "dns/dns.h"

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace pelmar {

class TNumberEdit;
class TRadioGroup;

class TDnsConfigDlg : public TSettingsDialog {
 public:
  TDnsConfigDlg(QWidget* parent, const std::string& dataDir);

  QLineEdit* EditBindAddr;
  TNumberEdit* EditPort;
  TNumberEdit* EditTlsPort;
  QCheckBox* CheckBoxResolve;
  QCheckBox* CheckBoxClientMode;
  QLineEdit* EditDnsDir;
  QPushButton* ButtonDnsDir;
  TRadioGroup* RadioGroupLogLevel;
  TRadioGroup* RadioGroupLogType;
  QLineEdit* EditDnsLogDir;
  QPushButton* ButtonDnsLogDir;
  TNumberEdit* EditThreads;
  TNumberEdit* EditCacheSize;
  TNumberEdit* EditRateLimit;
  QLineEdit* EditRecursionHosts;
  TNumberEdit* EditStaleAnswers;
  QCheckBox* CheckBoxValidation;
  QLineEdit* EditTrustAnchorFile;
  // The page of the local names.
  QLineEdit* EditLocalZoneHosts;
  QCheckBox* CheckBoxMailRecords;

 protected:
  TSaveResult Save() override;

 private:
  void Fill();

  std::string path_;
  TDnsOption option_;
};

}  // namespace pelmar
