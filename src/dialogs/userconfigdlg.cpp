// The users dialog.
#include "dialogs/userconfigdlg.h"

#include <QLineEdit>
#include <filesystem>
#include <map>
#include <QListWidget>
#include <QPushButton>

#include "dialogs/messagebox.h"
#include "dialogs/qtext.h"
#include "foundation/conf.h"
#include "foundation/file.h"

namespace pelmar {

// Edits the user list in memory and writes it to the file in Save. A user's row is the common
// index of three sequences: the list lines, `passwords_` and `read_`, which the add and delete
// handlers and LoadUsers must keep at the same length and order. The selection handler and the
// edit handler look passwords up by that row. Save walks the rows and merges them with what the
// file holds by then.
TUserConfigDlg::TUserConfigDlg(QWidget* parent, std::string path, TMailOption policy)
    : TSettingsDialog(parent, QStringLiteral("ユーザ　設定ダイアログ")),
      Panel({QStringLiteral("ユーザ名"), QStringLiteral("パスワード")}, true),
      CheckListBox(Panel.List),
      Edit0(Panel.Edits[0]),
      Edit1(Panel.Edits[1]),
      ButtonAdd(Panel.ButtonAdd),
      ButtonDel(Panel.ButtonDel),
      ButtonEdit(Panel.ButtonEdit),
      path_(std::move(path)),
      policy_(std::move(policy)) {
  Edit1->setEchoMode(QLineEdit::Password);
  SetBody(Panel.Widget);
  conf_.Setup(2, Panel.Edits, ButtonAdd, ButtonDel, ButtonEdit, CheckListBox,
              {true, true, false, false, false});
  connect(CheckListBox, &QListWidget::itemSelectionChanged, this,
          &TUserConfigDlg::CheckListBoxClick);
  connect(Edit0, &QLineEdit::textChanged, this, [this] { conf_.UpdateButtons(); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] { conf_.UpdateButtons(); });
  connect(ButtonAdd, &QPushButton::clicked, this, &TUserConfigDlg::ButtonAddClick);
  connect(ButtonEdit, &QPushButton::clicked, this, &TUserConfigDlg::ButtonEditClick);
  connect(ButtonDel, &QPushButton::clicked, this, &TUserConfigDlg::ButtonDelClick);
  // Comes after Setup, because LoadUsers adds its lines through `conf_`, which gets the list
  // widget there.
  LoadUsers(path_);
}

QString TUserConfigDlg::UserDisplayLine(const QString& name, const QString& password) {
  // The password "no" is shown as it is; any other gives the same seven asterisks, so the list
  // does not tell its length.
  QString mask = password == QLatin1String("no") ? password : QStringLiteral("*******");
  return PaddedWord(name) + ' ' + mask;
}

void TUserConfigDlg::LoadUsers(const std::string& path) {
  std::error_code error;
  // A read would create a missing file.
  if (std::filesystem::is_regular_file(path, error)) {
    TFile file(path, TFile::kSmallBuffer, TFile::kRead, true);
    std::string line;
    while (file.ReadLine(line, TFile::kLineCapacity)) {
      auto entry = ParseUserLine(line);
      // A line that does not parse adds nothing to the list or to either vector, which keeps their
      // rows aligned.
      if (!entry) continue;
      passwords_.push_back(entry->password);
      read_.push_back(entry);
      conf_.AppendLine(UserDisplayLine(ToQt(entry->name), ToQt(entry->password)), entry->enabled);
    }
  }
  conf_.UpdateButtons();
}

void TUserConfigDlg::CheckListBoxClick() {
  int row = conf_.Selected();
  // The signal also comes when a selection is cleared; then there is no row to look up.
  if (row < 0) {
    conf_.UpdateButtons();
    return;
  }
  conf_.ShowSelected();
  // Must follow ShowSelected: the list line holds just a mask, while the edit needs the stored
  // password for TypedPassword to compare with.
  Edit1->setText(ToQt(passwords_[static_cast<size_t>(row)]));
}

// A row of -1 means a new user, for whom the typed text is taken as it is.
std::string TUserConfigDlg::TypedPassword(int row) const {
  // An untouched edit keeps the stored bytes, even those no widget can show.
  if (row >= 0 && Edit1->text() == ToQt(passwords_[static_cast<size_t>(row)]))
    return passwords_[static_cast<size_t>(row)];
  return FromQt(Edit1->text());
}

bool TUserConfigDlg::PasswordAccepted(const std::string& password) {
  // An empty result means that the policy accepts the password; otherwise it holds the text to
  // show.
  auto refusal = CheckPassword(policy_, FromQt(Edit0->text()), password);
  if (!refusal) return true;
  ShowMessage(this, QMessageBox::Critical, ToQt(*refusal));
  return false;
}

void TUserConfigDlg::ButtonAddClick() {
  std::string password = TypedPassword(-1);
  if (!PasswordAccepted(password)) return;
  // The vectors grow only if Apply reports success; otherwise they would be longer than the list.
  // The empty `read_` entry makes Save write the password of an added user unchanged.
  if (conf_.Apply(TConfDlg::TButton::kAdd, UserDisplayLine(Edit0->text(), Edit1->text()))) {
    passwords_.push_back(password);
    read_.emplace_back();
  }
}

void TUserConfigDlg::ButtonEditClick() {
  int row = conf_.Selected();
  if (row < 0) return;
  std::string password = TypedPassword(row);
  if (!PasswordAccepted(password)) return;
  // `read_` keeps the former entry, so that Save can tell a changed password from an untouched
  // one.
  passwords_[static_cast<size_t>(row)] = password;
  conf_.Apply(TConfDlg::TButton::kEdit, UserDisplayLine(Edit0->text(), Edit1->text()));
}

void TUserConfigDlg::ButtonDelClick() {
  int row = conf_.Selected();
  if (row < 0) return;
  // Both vectors lose the index that the list loses: deleting row 1 of three moves the password of
  // row 2 to row 1, as its line moves up.
  passwords_.erase(passwords_.begin() + row);
  read_.erase(read_.begin() + row);
  conf_.Apply(TConfDlg::TButton::kDelete, {});
}

namespace {

// Each name's password in the file as it is now; none for a name whose
// lines disagree (then no line's password is taken over).
std::map<std::string, std::optional<std::string>> PasswordsNow(
    const std::vector<std::string>& lines) {
  std::map<std::string, std::optional<std::string>> now;
  for (const std::string& line : lines) {
    auto user = ParseUserLine(line);
    if (!user) continue;
    auto [at, added] = now.emplace(user->name, user->password);
    // emplace keeps the first entry, so `at` is that one. For a name with the passwords x, y, x
    // the second line clears it, and the third still differs from an empty value, so it stays
    // cleared.
    if (!added && at->second != user->password) at->second.reset();
  }
  return now;
}

}  // namespace

TSettingsDialog::TSaveResult TUserConfigDlg::Save() {
  bool written = RewriteLines(path_, true, [this](std::vector<std::string>& lines) {
    // Has to be taken before the lines are cleared, as it is built from them.
    const auto now = PasswordsNow(lines);
    lines.clear();
    for (int row = 0; row < CheckListBox->count(); ++row) {
      QListWidgetItem* item = CheckListBox->item(row);
      const std::string name = FromQt(TConfDlg::Words(item->text(), 1).value(0));
      std::string password = passwords_[static_cast<size_t>(row)];
      const auto& read = read_[static_cast<size_t>(row)];
      // Read as "a" and untouched, while the file now says "b": "b" is written. Edited to "c", or
      // given another name, the row keeps the dialog's password. The same holds if the name is
      // gone from the file or its lines there disagree.
      if (read && read->name == name && read->password == password) {
        auto found = now.find(name);
        if (found != now.end() && found->second) password = *found->second;
      }
      lines.push_back(FormatUserLine(item->checkState() == Qt::Checked, name, password));
    }
    return true;
  });
  if (!written) return WriteFailed(path_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
