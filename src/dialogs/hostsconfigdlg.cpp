// The smart-host dialog.
#include "dialogs/hostsconfigdlg.h"

#include <array>
#include <cstdlib>

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <filesystem>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/qtext.h"
#include "foundation/conf.h"
#include "foundation/file.h"

namespace pelmar {

namespace {

// Edits the smart hosts of a five-field file as list lines in which the password appears only as
// this fixed mask, whatever its length. The real passwords are kept in passwords_, where entry n
// belongs to list row n, so loading, adding, editing and deleting must change both together. conf_
// handles the list and the buttons, while this dialog adds the password, the port and the SMTP
// authentication box. Save rebuilds the fields from the words of each line and takes the password
// from passwords_.
const QString kMask = QStringLiteral("*******");
// A whole list line: the padded domain, a provider's server name, the port,
// a user and the mask.
constexpr int kLineChars = 90;

}  // namespace

// The named widget pointers are copies of those in Panel, so Panel must be initialized before
// them.
THostsConfigDlg::THostsConfigDlg(QWidget* parent, std::string path)
    : TSettingsDialog(parent, QStringLiteral("ホスト　設定ダイアログ")),
      Panel(
          {QStringLiteral("対象ドメイン"), QStringLiteral("転送サーバ"),
           QStringLiteral("ポート番号"), QStringLiteral("ユーザ名"), QStringLiteral("パスワード")},
          true),
      CheckListBox(Panel.List),
      EditDomain(Panel.Edits[0]),
      EditServer(Panel.Edits[1]),
      EditPort(Panel.Edits[2]),
      EditUser(Panel.Edits[3]),
      EditPass(Panel.Edits[4]),
      CheckBoxSmtpAuth(new QCheckBox(QStringLiteral("SMTP認証"))),
      ButtonAdd(Panel.ButtonAdd),
      ButtonDel(Panel.ButtonDel),
      ButtonEdit(Panel.ButtonEdit),
      path_(std::move(path)) {
  EditPass->setEchoMode(QLineEdit::Password);
  // The width is measured in the list's own font: at 8 pixels for an x and a height of 16, the
  // minimum is 90 * 8 + 4 * 16 = 784 pixels.
  QFontMetrics metrics = CheckListBox->fontMetrics();
  // Beside the text: the check box and the scroll bar.
  CheckListBox->setMinimumWidth(metrics.horizontalAdvance(QString(kLineChars, 'x')) +
                                4 * metrics.height());
  auto* body = new QWidget;
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(Panel.Widget);
  layout->addWidget(CheckBoxSmtpAuth);
  SetBody(body);
  // Domain, server and port are needed from the start; user and password become required only
  // while the authentication box is checked.
  conf_.Setup(5, Panel.Edits, ButtonAdd, ButtonDel, ButtonEdit, CheckListBox,
              {true, true, true, false, false});
  connect(CheckListBox, &QListWidget::itemSelectionChanged, this,
          &THostsConfigDlg::CheckListBoxClick);
  connect(CheckBoxSmtpAuth, &QCheckBox::toggled, this, &THostsConfigDlg::CheckBoxSmtpAuthClick);
  for (QLineEdit* edit : {EditDomain, EditServer, EditUser, EditPass})
    connect(edit, &QLineEdit::textChanged, this, [this] { conf_.UpdateButtons(); });
  // The port has its own handler because its text is also tidied; PortChanged updates the buttons
  // itself.
  connect(EditPort, &QLineEdit::textChanged, this, &THostsConfigDlg::PortChanged);
  connect(ButtonAdd, &QPushButton::clicked, this, &THostsConfigDlg::ButtonAddClick);
  connect(ButtonEdit, &QPushButton::clicked, this, &THostsConfigDlg::ButtonEditClick);
  connect(ButtonDel, &QPushButton::clicked, this, &THostsConfigDlg::ButtonDelClick);
  Load();
  // Called directly because a box that was never toggled sends no signal. This disables the user
  // and password edits at the start.
  CheckBoxSmtpAuthClick();
}

QString THostsConfigDlg::HostDisplayLine(const QString& domain, const QString& server, int port,
                                         const QString& user, const QString& password) {
  // The parts are joined by blanks so that they can be split into words again. With a user but no
  // password the line ends in a blank and has no mask; without a user it ends at the port.
  QString line = PaddedWord(domain) + ' ' + server + ' ' + QString::number(port);
  if (!user.isEmpty()) line += ' ' + user + ' ' + (password.isEmpty() ? QString() : kMask);
  return line;
}

void THostsConfigDlg::Load() {
  // With an error code the test does not throw; a path that can't be examined counts as no file,
  // and the list starts empty.
  std::error_code error;
  // A read would create a missing file.
  if (std::filesystem::is_regular_file(path_, error)) {
    TFile file(path_, TFile::kSmallBuffer, TFile::kRead, true);
    std::string line;
    while (file.ReadLine(line, TFile::kLineCapacity)) {
      auto entry = ParseFiveFieldLine(line);
      if (!entry) continue;
      const auto& f = entry->fields;
      // Lines that don't parse or have no domain are skipped before anything is stored, so the
      // password below and the list line are always added as a pair.
      if (f[0].empty()) continue;
      passwords_.push_back(f[4]);
      conf_.AppendLine(
          HostDisplayLine(ToQt(f[0]), ToQt(f[1]), std::atoi(f[2].c_str()), ToQt(f[3]), ToQt(f[4])),
          entry->enabled);
    }
  }
  conf_.UpdateButtons();
}

void THostsConfigDlg::CheckListBoxClick() {
  int row = conf_.Selected();
  if (row < 0) {
    conf_.UpdateButtons();
    return;
  }
  conf_.ShowSelected();
  // ShowSelected fills the edits from the words of the line, which for the password is the mask.
  // The stored password must therefore be set after it.
  EditPass->setText(ToQt(passwords_[static_cast<size_t>(row)]));
  CheckBoxSmtpAuth->setChecked(!EditUser->text().isEmpty());
  // setChecked sends a signal only when the state changes. Going from one host with a user to
  // another changes nothing, so the edits and required flags are brought up to date here.
  CheckBoxSmtpAuthClick();
}

void THostsConfigDlg::CheckBoxSmtpAuthClick() {
  bool auth = CheckBoxSmtpAuth->isChecked();
  if (!auth) {
    EditUser->clear();
    EditPass->clear();
  }
  // 3 and 4 are the places of user and password in the panel, as bound in the constructor.
  for (int i : {3, 4}) {
    Panel.Edits[i]->setEnabled(auth);
    Panel.Labels[i]->setEnabled(auth);
  }
  conf_.SetRequired({true, true, true, auth, auth});
}

void THostsConfigDlg::PortChanged() {
  QString text = EditPort->text();
  if (!text.isEmpty()) {
    // Keeps the leading number: "025" becomes "25", and "abc" or "0" empties the edit. setText
    // calls this method again, but by then the text equals its tidied form, so the nesting ends
    // after one round.
    int port = std::atoi(text.toLatin1().constData());
    QString shown = port == 0 ? QString() : QString::number(port);
    if (shown != text) EditPort->setText(shown);
  }
  conf_.UpdateButtons();
}

QString THostsConfigDlg::ComposedLine() const {
  // A password without a user is left out, just as the add and edit handlers store none in that
  // case.
  bool user = !EditUser->text().isEmpty();
  return HostDisplayLine(EditDomain->text(), EditServer->text(), EditPort->text().toInt(),
                         user ? EditUser->text() : QString(), user ? EditPass->text() : QString());
}

void THostsConfigDlg::ButtonAddClick() {
  // Read before Apply, which selects the added line and so can refill the edits. It is stored only
  // when Apply reports a change, so a refused duplicate leaves passwords_ as it was.
  std::string password = EditUser->text().isEmpty() ? std::string() : FromQt(EditPass->text());
  if (conf_.Apply(TConfDlg::TButton::kAdd, ComposedLine())) passwords_.push_back(password);
}

void THostsConfigDlg::ButtonEditClick() {
  int row = conf_.Selected();
  if (row < 0) return;
  std::string& stored = passwords_[static_cast<size_t>(row)];
  // An untouched edit keeps the stored bytes, even those no widget can show.
  if (EditUser->text().isEmpty()) stored.clear();
  else if (EditPass->text() != ToQt(stored)) stored = FromQt(EditPass->text());
  conf_.Apply(TConfDlg::TButton::kEdit, ComposedLine());
}

void THostsConfigDlg::ButtonDelClick() {
  int row = conf_.Selected();
  // Without a selection the row is -1, which must not reach the erase below.
  if (row < 0) return;
  passwords_.erase(passwords_.begin() + row);
  conf_.Apply(TConfDlg::TButton::kDelete, {});
}

TSettingsDialog::TSaveResult THostsConfigDlg::Save() {
  TFile file(path_, TFile::kSmallBuffer, TFile::kWrite, true);
  for (int row = 0; row < CheckListBox->count(); ++row) {
    QListWidgetItem* item = CheckListBox->item(row);
    // Only domain, server, port and user are read from the line, since its fifth word is just the
    // mask. value() gives an empty string for a missing word, so a line without a user leaves
    // fields[3] empty and no password is written.
    QStringList words = TConfDlg::Words(item->text(), 4);
    std::array<std::string, 5> fields;
    for (int i = 0; i < 4; ++i) fields[static_cast<size_t>(i)] = FromQt(words.value(i));
    if (!fields[3].empty()) fields[4] = passwords_[static_cast<size_t>(row)];
    std::string line = FormatFiveFieldLine(item->checkState() == Qt::Checked, fields);
    // A short write only ends the loop; the result of the whole save is taken from Close below.
    if (file.WriteText(line) != static_cast<int>(line.size())) break;
  }
  if (!file.Close()) return WriteFailed(path_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
