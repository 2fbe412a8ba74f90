// The blank-separated list controller.
#include "dialogs/confdlg.h"

#include <algorithm>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "dialogs/messagebox.h"
#include "dialogs/qtext.h"

namespace pelmar {

// Keeps a check list, up to five edits and three buttons in step for dialogs whose list lines are
// words separated by blanks. Setup has to bind the widgets before the other TConfDlg methods that
// use them are called. A selection travels through ShowSelected and Words into the edits; a button
// click comes back through Apply with a finished line. The free functions at the top hold no state
// and serve other list dialogs as well.
int FindLine(const QListWidget& list, const QString& line) {
  for (int row = 0; row < list.count(); ++row)
    if (list.item(row)->text().compare(line, Qt::CaseInsensitive) == 0) return row;
  return -1;
}

void AppendCheckedLine(QListWidget& list, const QString& line, bool checked) {
  // Giving the list to the constructor appends the item and makes the list its owner.
  auto* item = new QListWidgetItem(line, &list);
  item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
  item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

QWidget* Owner(const QListWidget& list) { return list.window(); }

// Counts stored bytes, not characters: "bob" gets 17 blanks, while three double-width characters
// take 6 bytes and get 14.
QString PaddedWord(const QString& word) {
  const qsizetype bytes = static_cast<qsizetype>(FromQt(word).size());
  if (bytes >= 20) return word;
  return word + QString(20 - bytes, ' ');
}

void TConfDlg::Setup(int count, const TEdits& edits, QPushButton* add, QPushButton* del,
                     QPushButton* edit, QListWidget* list, const TRequired& required) {
  // Keeps every loop over the edits inside the arrays of five; a count of 0 becomes 1.
  count_ = std::clamp(count, 1, kMaxEdits);
  edits_ = edits;
  add_ = add;
  delete_ = del;
  edit_ = edit;
  list_ = list;
  required_ = required;
}

void TConfDlg::SetRequired(const TRequired& required) {
  required_ = required;
  UpdateButtons();
}

int TConfDlg::Selected() const {
  QListWidgetItem* item = list_->currentItem();
  return item && item->isSelected() ? list_->row(item) : -1;
}

void TConfDlg::UpdateButtons() {
  bool selected = Selected() >= 0;
  bool complete = true;
  // Only the first count_ flags matter; a required mark beyond them has no effect.
  for (int i = 0; i < count_; ++i)
    if (required_[i] && edits_[i]->text().isEmpty()) complete = false;
  add_->setEnabled(complete);
  delete_->setEnabled(selected);
  edit_->setEnabled(selected && complete);
}

void TConfDlg::AppendLine(const QString& line, bool checked) {
  AppendCheckedLine(*list_, line, checked);
}

void TConfDlg::SetChecked(int row, bool checked) {
  list_->item(row)->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
  list_->setCurrentRow(row);
}

bool TConfDlg::Apply(TButton button, const QString& line) {
  bool changed = false;
  int row = Selected();
  // The list's own changes are no user selection: they must not refill the edits.
  QSignalBlocker block(list_);
  switch (button) {
    case TButton::kAdd:
      // Letter case is ignored over the whole line, so "Bob root" is refused while "bob root" is
      // listed.
      if (FindLine(*list_, line) >= 0) {
        ShowMessage(Owner(*list_), QMessageBox::Information, QString::fromUtf8(kDuplicateNotice));
        break;
      }
      AppendLine(line, true);
      SetChecked(list_->count() - 1, true);
      changed = true;
      break;
    case TButton::kDelete:
      if (row < 0) break;
      // takeItem hands the item over to the caller, so it has to be deleted here.
      delete list_->takeItem(row);
      for (int i = 0; i < count_; ++i) edits_[i]->clear();
      changed = true;
      break;
    case TButton::kEdit:
      if (row < 0) break;
      list_->item(row)->setText(line);
      // Editing switches an unchecked entry on.
      SetChecked(row, true);
      changed = true;
      break;
  }
  // The blocked list sends no selection signal, so the buttons are brought up to date here, also
  // after a refusal.
  UpdateButtons();
  return changed;
}

QStringList TConfDlg::Words(const QString& line, int count) {
  QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  while (words.size() > count) words.removeLast();
  return words;
}

void TConfDlg::ShowSelected() {
  int row = Selected();
  if (row < 0) return;
  QStringList words = Words(list_->item(row)->text(), count_);
  // Edits without a word are emptied, so nothing of the line shown before remains.
  for (int i = 0; i < count_; ++i) edits_[i]->setText(i < words.size() ? words[i] : QString());
  UpdateButtons();
}

}  // namespace pelmar
