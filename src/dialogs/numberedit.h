// Number fields of the settings dialogs: edits that take only decimal
// numbers within the range the settings reader accepts.
//
//   TNumberEdit(min, max): an edit with that range.
//   Number(): the decimal value of the text; a text that is no number is 0.
//   Accepted(): the text is a number within the range.
//   CheckNumbers(owner, fields): true when every field is accepted; else an
//     error box names the first field that is not, with its range.
#pragma once

#include <QLineEdit>
#include <QString>
#include <utility>
#include <vector>

namespace pelmar {

class TNumberEdit : public QLineEdit {
 public:
  TNumberEdit(int min, int max);

  int Number() const;
  bool Accepted() const;
  int Min() const { return min_; }
  int Max() const { return max_; }

 private:
  int min_;
  int max_;
};

// A number field and the label that names it in refusals.
using TNumberField = std::pair<const TNumberEdit*, QString>;

bool CheckNumbers(QWidget* owner, const std::vector<TNumberField>& fields);

}  // namespace pelmar
