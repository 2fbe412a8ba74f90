// TConfDlg: the list behaviour of the settings dialogs whose list lines are
// words separated by blanks (users, aliases, smart hosts). It drives a check
// list (one checkable line per entry, the check mark is the entry's enable
// mark), up to five edits for the words of the selected line and the
// buttons 追加, 削除 and 編集. Not a window: its dialog owns the widgets.
//
//   Setup(...): binds the widgets; the dialog fills the list, then calls
//     UpdateButtons.
//   SetRequired(flags): edits that must not be empty for add and edit.
//   UpdateButtons(): add always, delete and edit with a selection; add and
//     edit off while a required edit is empty.
//   Apply(button, line): add (refused as a duplicate when an equal line,
//     letter case aside, is listed), delete or edit the selected line; the
//     added or edited line is checked and selected. True when the list
//     changed.
//   ShowSelected(): the words of the selected line into the edits.
//   Words(line, count): the first `count` blank-separated words of a line.
#pragma once

#include <QString>
#include <QStringList>
#include <array>

class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace pelmar {

class TConfDlg {
 public:
  static constexpr int kMaxEdits = 5;
  enum class TButton { kAdd, kDelete, kEdit };
  using TEdits = std::array<QLineEdit*, kMaxEdits>;
  using TRequired = std::array<bool, kMaxEdits>;

  void Setup(int count, const TEdits& edits, QPushButton* add, QPushButton* del, QPushButton* edit,
             QListWidget* list, const TRequired& required);
  void SetRequired(const TRequired& required);
  void UpdateButtons();
  bool Apply(TButton button, const QString& line);
  void ShowSelected();

  // Appends a line as read from a file.
  void AppendLine(const QString& line, bool checked);
  // The selected line's row, or -1.
  int Selected() const;

  static QStringList Words(const QString& line, int count);

 private:
  void SetChecked(int row, bool checked);

  int count_ = 0;
  TEdits edits_{};
  TRequired required_{};
  QListWidget* list_ = nullptr;
  QPushButton* add_ = nullptr;
  QPushButton* delete_ = nullptr;
  QPushButton* edit_ = nullptr;
};

// Shared by the list controllers: the row of a line equal to `line` without
// regard to letter case, or -1; and a new checkable list line.
int FindLine(const QListWidget& list, const QString& line);
void AppendCheckedLine(QListWidget& list, const QString& line, bool checked);
// The parent window for message boxes of a list controller.
QWidget* Owner(const QListWidget& list);
// The first word of a display line that aligns columns: padded with blanks
// to 20 bytes of its stored (CP932) form when it has at most 19, so that
// double-width characters line up in the fixed-pitch font; longer words stand
// as they are.
QString PaddedWord(const QString& word);

}  // namespace pelmar
