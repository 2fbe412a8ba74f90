// Range-checked number edits.
#include "dialogs/numberedit.h"

#include <QIntValidator>
#include <cstdlib>

#include "dialogs/messagebox.h"

namespace pelmar {

// Holds a line edit to an integer range; the validator only filters typing, so CheckNumbers tests
// the text again and stops at the first field that fails.
TNumberEdit::TNumberEdit(int min, int max) : min_(min), max_(max) {
  setValidator(new QIntValidator(min, max, this));
}

int TNumberEdit::Number() const { return std::atoi(text().toLatin1().constData()); }

// An empty edit fails toInt and is refused here, although Number() would read it as 0.
bool TNumberEdit::Accepted() const {
  bool ok = false;
  int value = text().toInt(&ok);
  return ok && value >= min_ && value <= max_;
}

bool CheckNumbers(QWidget* owner, const std::vector<TNumberField>& fields) {
  for (const auto& [edit, label] : fields) {
    if (edit->Accepted()) continue;
    ShowMessage(owner, QMessageBox::Critical,
                QStringLiteral("%1 には、%2 から %3 までの数値を指定して下さい。")
                    .arg(label)
                    .arg(edit->Min())
                    .arg(edit->Max()));
    return false;
  }
  return true;
}

}  // namespace pelmar
