// Message boxes with an optional hook.
#include "dialogs/messagebox.h"

namespace pelmar {

// Passes a message to the installed hook or, when none is set, to a modal box that blocks until
// closed.
const char kSavedNotice[] = "設定は、次回サーバ起動時に有効になります。";
const char kDuplicateNotice[] = "既に登録されているものと同一のデータは、追加できません。";

namespace {

// The function-local static is built on first use, whatever the initialization order of the
// sources.
TMessageHook& Hook() {
  static TMessageHook hook;
  return hook;
}

}  // namespace

void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text) {
  if (Hook()) {
    Hook()(icon, text);
    return;
  }
  QMessageBox box(icon, QStringLiteral("Pelmar"), text, QMessageBox::Ok, parent);
  box.setWindowFlag(Qt::WindowStaysOnTopHint);
  box.exec();
}

void SetMessageHook(TMessageHook hook) { Hook() = std::move(hook); }

}  // namespace pelmar
