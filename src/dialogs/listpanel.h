// TListPanel: the widgets of one list page: a check list on top, labelled
// edits under it, and the buttons 追加, 削除 and 編集. The widgets belong to
// `Widget` (a child of the dialog); the list controller drives them.
#pragma once

#include <QString>
#include <QStringList>
#include <array>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace pelmar {

struct TListPanel {
  static constexpr int kMaxEdits = 5;

  // One edit per label, in order; `fixedPitch` for lists that align columns.
  TListPanel(const QStringList& labels, bool fixedPitch);

  QWidget* Widget;
  QListWidget* List;
  std::array<QLineEdit*, kMaxEdits> Edits{};
  std::array<QLabel*, kMaxEdits> Labels{};
  QPushButton* ButtonAdd;
  QPushButton* ButtonDel;
  QPushButton* ButtonEdit;
};

}  // namespace pelmar
