// Helpers of the dialog tests: message boxes and the folder chooser replaced
// by recorders, a temporary data directory, and CP932 text of UTF-8 source.
#pragma once

#include <gtest/gtest.h>

#include <QListWidget>
#include <QMessageBox>
#include <QString>
#include <string>
#include <utility>
#include <vector>

#include "dialogs/folderchooser.h"
#include "dialogs/messagebox.h"
#include "foundation/cp932.h"
#include "foundation/tempdir.h"

namespace pelmar::test {

inline std::string Sjis(const char* utf8) { return *Utf8ToCp932(utf8); }

// Records every message box instead of showing it.
class TMessages {
 public:
  TMessages() {
    SetMessageHook([this](QMessageBox::Icon icon, const QString& text) {
      shown.emplace_back(icon, text.toStdString());
    });
  }
  ~TMessages() { SetMessageHook({}); }

  // The texts shown, in order (UTF-8).
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& [icon, text] : shown) texts.push_back(text);
    return texts;
  }
  bool Only(QMessageBox::Icon icon, const std::string& text) const {
    return shown.size() == 1 && shown[0].first == icon && shown[0].second == text;
  }

  std::vector<std::pair<QMessageBox::Icon, std::string>> shown;
};

// The folder chooser returns `folder` (empty: the user cancelled).
class TFolderChoice {
 public:
  explicit TFolderChoice(QString folder) {
    SetFolderHook([folder] { return folder; });
  }
  ~TFolderChoice() { SetFolderHook({}); }
};

inline const std::string kSaved = "設定は、次回サーバ起動時に有効になります。";
inline const std::string kDuplicate = "既に登録されているものと同一のデータは、追加できません。";

// The list's lines as "[x] text" or "[ ] text".
inline std::vector<std::string> Lines(const QListWidget& list) {
  std::vector<std::string> lines;
  for (int row = 0; row < list.count(); ++row) {
    const QListWidgetItem* item = list.item(row);
    lines.push_back((item->checkState() == Qt::Checked ? "[x] " : "[ ] ") +
                    item->text().toStdString());
  }
  return lines;
}

inline void Uncheck(QListWidget& list, int row) { list.item(row)->setCheckState(Qt::Unchecked); }

}  // namespace pelmar::test
