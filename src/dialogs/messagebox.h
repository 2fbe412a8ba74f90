// Message boxes of the settings dialogs: caption "Pelmar", the error icon for
// refusals and failures, the information icon for duplicates and notices.
//
//   ShowMessage(parent, icon, text): shows the box and waits for the user.
//   SetMessageHook(hook): replaces the box by `hook` (tests record the
//     messages instead of blocking); an empty hook restores the box.
#pragma once

#include <QMessageBox>
#include <QString>
#include <functional>

class QWidget;

namespace pelmar {

using TMessageHook = std::function<void(QMessageBox::Icon icon, const QString& text)>;

void ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text);
void SetMessageHook(TMessageHook hook);

// Shown after every successful save.
extern const char kSavedNotice[];
// Refusal of a list line equal to one already listed.
extern const char kDuplicateNotice[];

}  // namespace pelmar
