// TRadioGroup: a titled group of radio buttons laid out in columns, read and
// set by item index like the settings files store it.
//
//   ItemIndex(): the checked button's index, -1 when none is checked.
//   SetItemIndex(index): checks that button; an index out of range leaves
//     none checked.
#pragma once

#include <QGroupBox>
#include <QStringList>

class QButtonGroup;

namespace pelmar {

class TRadioGroup : public QGroupBox {
 public:
  TRadioGroup(const QString& title, const QStringList& items, int columns);

  int ItemIndex() const;
  void SetItemIndex(int index);
  QButtonGroup* Buttons() const { return buttons_; }

 private:
  QButtonGroup* buttons_;
};

}  // namespace pelmar
