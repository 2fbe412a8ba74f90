// Layout of a list page.
#include "dialogs/listpanel.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialogs/settingsdialog.h"

namespace pelmar {

// Builds the widgets of one list page: the list on top, one labelled edit per text below it, and a
// button row at the bottom. The layout installed on Widget makes it the parent of them all, so
// whoever owns Widget owns the page.
TListPanel::TListPanel(const QStringList& labels, bool fixedPitch)
    : Widget(new QWidget),
      List(new QListWidget),
      ButtonAdd(new QPushButton(QStringLiteral("追加"))),
      ButtonDel(new QPushButton(QStringLiteral("削除"))),
      ButtonEdit(new QPushButton(QStringLiteral("編集"))) {
  if (fixedPitch) List->setFont(FixedFont());
  List->setSelectionMode(QAbstractItemView::SingleSelection);
  auto* fields = new QGridLayout;
  // Labels past the fifth are ignored; with fewer, the remaining slots of Labels and Edits stay
  // null.
  for (int i = 0; i < kMaxEdits && i < labels.size(); ++i) {
    Labels[i] = new QLabel(labels[i]);
    Edits[i] = new QLineEdit;
    Labels[i]->setBuddy(Edits[i]);
    fields->addWidget(Labels[i], i, 0);
    fields->addWidget(Edits[i], i, 1);
  }
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ButtonAdd);
  buttons->addWidget(ButtonDel);
  buttons->addWidget(ButtonEdit);
  auto* layout = new QVBoxLayout(Widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(List);
  layout->addLayout(fields);
  layout->addLayout(buttons);
}

}  // namespace pelmar
