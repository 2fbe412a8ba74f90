// TDataDlg: the list behaviour of the dialogs whose lines are TAB-separated
// columns of a `TData` list (the header rules). It drives a check list, one
// edit per column and the buttons 追加, 削除 and 編集; the bound list is only
// changed by Store. Not a window: its dialog owns the widgets.
//
//   TDataDlg(...): fills the list from the bound records (checked when
//     enabled), then UpdateButtons.
//   ComposeLine(): the edits' texts joined by TAB.
//   AddLine(): appends the composed line, refused as a duplicate when an
//     equal line (letter case aside) is listed; DeleteLine / EditLine: remove
//     or replace the selected line. Added and edited lines are checked.
//   ShowSelected(): the columns of the selected line into the edits.
//   UpdateButtons(): add needs a first column, delete and edit a selection.
//   Store(): replaces the bound records by the list's lines, enabled when
//     checked; the caller holds whatever lock guards the list and saves it.
#pragma once

#include <QString>
#include <array>

class QLineEdit;
class QListWidget;
class QPushButton;

namespace pelmar {

class TData;

class TDataDlg {
 public:
  static constexpr int kMaxEdits = 5;
  using TEdits = std::array<QLineEdit*, kMaxEdits>;
  using TCaptions = std::array<QString, kMaxEdits>;

  TDataDlg(QPushButton* add, QPushButton* del, QPushButton* edit, const TEdits& edits,
           const TCaptions& captions, QListWidget* list, TData& data);

  QString ComposeLine() const;
  void AddLine();
  void DeleteLine();
  void EditLine();
  void ShowSelected();
  void UpdateButtons();
  void Store();
  // The caption of the label beside a column's edit.
  const QString& Caption(int column) const { return captions_[static_cast<size_t>(column)]; }

 private:
  int Selected() const;

  int count_;
  QPushButton* add_;
  QPushButton* delete_;
  QPushButton* edit_;
  TEdits edits_;
  TCaptions captions_;
  QListWidget* list_;
  TData& data_;
};

}  // namespace pelmar
