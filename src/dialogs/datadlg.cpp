// The TAB-separated list controller.
#include "dialogs/datadlg.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "dialogs/confdlg.h"
#include "dialogs/messagebox.h"
#include "dialogs/qtext.h"
#include "foundation/data.h"

namespace pelmar {

// Edits the records of a TData through a check list whose lines hold the columns separated by
// TABs. The constructor copies the records into the list, the button methods change only the list,
// and Store puts the lines back, so data_ keeps its old records until then. It is held by
// reference and must outlive this object. No signals are connected here: whoever owns the widgets
// calls AddLine, EditLine, DeleteLine and ShowSelected.
TDataDlg::TDataDlg(QPushButton* add, QPushButton* del, QPushButton* edit, const TEdits& edits,
                   const TCaptions& captions, QListWidget* list, TData& data)
    : count_(data.Columns()),
      add_(add),
      delete_(del),
      edit_(edit),
      edits_(edits),
      captions_(captions),
      list_(list),
      data_(data) {
  for (int i = 0; i < data_.RecordCount(); ++i) {
    std::string text;
    bool enabled = true;
    // A record that can't be fetched gets no line.
    if (data_.GetRecord(i, text, enabled)) AppendCheckedLine(*list_, ToQt(text), enabled);
  }
  UpdateButtons();
}

int TDataDlg::Selected() const {
  QListWidgetItem* item = list_->currentItem();
  return item && item->isSelected() ? list_->row(item) : -1;
}

// Empty columns keep their place: "a", "" and "c" become "a", two TABs and "c".
QString TDataDlg::ComposeLine() const {
  QString line;
  for (int i = 0; i < count_; ++i) {
    if (i > 0) line += '\t';
    line += edits_[i]->text();
  }
  return line;
}

void TDataDlg::AddLine() {
  QString line = ComposeLine();
  if (FindLine(*list_, line) >= 0) {
    ShowMessage(Owner(*list_), QMessageBox::Information, QString::fromUtf8(kDuplicateNotice));
  } else {
    // Making the new line current would otherwise report a selection.
    QSignalBlocker block(list_);
    AppendCheckedLine(*list_, line, true);
    list_->setCurrentRow(list_->count() - 1);
  }
  UpdateButtons();
}

void TDataDlg::DeleteLine() {
  int row = Selected();
  if (row < 0) return;
  QSignalBlocker block(list_);
  delete list_->takeItem(row);
  // The edits still showed the deleted line.
  for (int i = 0; i < count_; ++i) edits_[i]->clear();
  UpdateButtons();
}

void TDataDlg::EditLine() {
  int row = Selected();
  if (row < 0) return;
  QSignalBlocker block(list_);
  QListWidgetItem* item = list_->item(row);
  item->setText(ComposeLine());
  // An edited record is switched on, even if it was off before.
  item->setCheckState(Qt::Checked);
  list_->setCurrentRow(row);
  UpdateButtons();
}

void TDataDlg::ShowSelected() {
  int row = Selected();
  if (row < 0) return;
  // split keeps empty parts, so each column returns to the edit it came from.
  QStringList columns = list_->item(row)->text().split('\t');
  for (int i = 0; i < count_ && i < columns.size(); ++i) edits_[i]->setText(columns[i]);
  UpdateButtons();
}

void TDataDlg::UpdateButtons() {
  bool selected = Selected() >= 0;
  // Only the first column has to be filled for adding; the others may be empty.
  add_->setEnabled(!edits_[0]->text().isEmpty());
  delete_->setEnabled(selected);
  edit_->setEnabled(selected);
}

// The list replaces all records, in row order and with each check mark as the enabled flag.
// Nothing is written to a file here.
void TDataDlg::Store() {
  data_.ClearRecords();
  for (int row = 0; row < list_->count(); ++row) {
    QListWidgetItem* item = list_->item(row);
    // AddRecord skips texts of 32767 bytes or more.
    data_.AddRecord(FromQt(item->text()), item->checkState() == Qt::Checked);
  }
}

}  // namespace pelmar
