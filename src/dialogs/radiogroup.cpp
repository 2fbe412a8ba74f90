// Radio group by index.
#include "dialogs/radiogroup.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QGridLayout>
#include <QRadioButton>

namespace pelmar {

TRadioGroup::TRadioGroup(const QString& title, const QStringList& items, int columns)
    : QGroupBox(title), buttons_(new QButtonGroup(this)) {
  auto* layout = new QGridLayout(this);
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i]);
    buttons_->addButton(button, i);
    layout->addWidget(button, i / columns, i % columns);
  }
}

int TRadioGroup::ItemIndex() const { return buttons_->checkedId(); }

void TRadioGroup::SetItemIndex(int index) {
  if (QAbstractButton* button = buttons_->button(index)) {
    button->setChecked(true);
    return;
  }
  // Unchecking the checked button of an exclusive group needs the group off.
  buttons_->setExclusive(false);
  for (QAbstractButton* button : buttons_->buttons()) button->setChecked(false);
  buttons_->setExclusive(true);
}

}  // namespace pelmar
