// The aliases dialog.
#include "dialogs/aliasesconfigdlg.h"

#include <QLineEdit>
#include <filesystem>
#include <QListWidget>
#include <QPushButton>

#include "dialogs/qtext.h"
#include "foundation/conf.h"
#include "foundation/file.h"

namespace pelmar {

// Shows the aliases as padded two-word lines and leaves adding, editing and deleting to conf_,
// which works on the widgets of Panel. The list itself holds the data: LoadAliases turns file
// entries into lines, and Save splits the lines into words again. Panel has to be initialized
// before the pointers copied from it, and Setup has to bind the widgets before LoadAliases appends
// through conf_.
TAliasesConfigDlg::TAliasesConfigDlg(QWidget* parent, std::string path)
    : TSettingsDialog(parent, QStringLiteral("エリアス　設定ダイアログ")),
      Panel({QStringLiteral("ユーザ名"), QStringLiteral("別名")}, true),
      CheckListBox(Panel.List),
      Edit0(Panel.Edits[0]),
      Edit1(Panel.Edits[1]),
      ButtonAdd(Panel.ButtonAdd),
      ButtonDel(Panel.ButtonDel),
      ButtonEdit(Panel.ButtonEdit),
      path_(std::move(path)) {
  SetBody(Panel.Widget);
  conf_.Setup(2, Panel.Edits, ButtonAdd, ButtonDel, ButtonEdit, CheckListBox,
              {true, true, false, false, false});
  // ShowSelected returns early when nothing is selected, so the second call is what switches the
  // buttons off then.
  connect(CheckListBox, &QListWidget::itemSelectionChanged, this, [this] {
    conf_.ShowSelected();
    conf_.UpdateButtons();
  });
  connect(Edit0, &QLineEdit::textChanged, this, [this] { conf_.UpdateButtons(); });
  connect(Edit1, &QLineEdit::textChanged, this, [this] { conf_.UpdateButtons(); });
  // Reads the edits when it is called, so each click composes the line from the text of that
  // moment.
  auto line = [this] { return AliasDisplayLine(Edit0->text(), Edit1->text()); };
  connect(ButtonAdd, &QPushButton::clicked, this,
          [this, line] { conf_.Apply(TConfDlg::TButton::kAdd, line()); });
  connect(ButtonEdit, &QPushButton::clicked, this,
          [this, line] { conf_.Apply(TConfDlg::TButton::kEdit, line()); });
  connect(ButtonDel, &QPushButton::clicked, this,
          [this] { conf_.Apply(TConfDlg::TButton::kDelete, {}); });
  LoadAliases(path_);
}

QString TAliasesConfigDlg::AliasDisplayLine(const QString& first, const QString& second) {
  return PaddedWord(first) + ' ' + second;
}

// Appends to the lines already listed. Lines that give no entry are left out.
void TAliasesConfigDlg::LoadAliases(const std::string& path) {
  std::error_code error;
  // A read would create a missing file.
  if (std::filesystem::is_regular_file(path, error)) {
    TFile file(path, TFile::kSmallBuffer, TFile::kRead);
    std::string line;
    while (file.ReadLine(line, TFile::kLineCapacity)) {
      auto entry = ParseNameValueLine(line);
      if (!entry) continue;
      conf_.AppendLine(AliasDisplayLine(ToQt(entry->name), ToQt(entry->value)), entry->enabled);
    }
  }
  conf_.UpdateButtons();
}

TSettingsDialog::TSaveResult TAliasesConfigDlg::Save() {
  TFile file(path_, TFile::kSmallBuffer, TFile::kWrite);
  for (int row = 0; row < CheckListBox->count(); ++row) {
    QListWidgetItem* item = CheckListBox->item(row);
    // Words drops empty parts, so the padding vanishes: "bob", 18 blanks and "root" give just
    // "bob" and "root".
    QStringList words = TConfDlg::Words(item->text(), 2);
    // An unchecked alias is written too, with its enable mark off.
    std::string line = FormatNameValueLine(item->checkState() == Qt::Checked,
                                           FromQt(words.value(0)), FromQt(words.value(1)));
    if (file.WriteText(line) != static_cast<int>(line.size())) break;
  }
  if (!file.Close()) return WriteFailed(path_);
  return TSaveResult::kSaved;
}

}  // namespace pelmar
