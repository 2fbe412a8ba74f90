// Shared pieces of the form-style settings dialogs.
#include "dialogs/settingslayout.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>

#include "dialogs/folderchooser.h"
#include "dialogs/qtext.h"

namespace pelmar {

// Supplies the widget pieces that settings forms are put together from, and turns a list of values
// into one line of text and back. FolderRow and Group return widgets that have no parent yet, so
// the caller must place them in a layout or parent that takes them over.
QStringList LogLevelItems() {
  return {QStringLiteral("生成しない"), QStringLiteral("重要ログのみ"), QStringLiteral("標準"),
          QStringLiteral("デバッグ"), QStringLiteral("デバッグ（詳細）")};
}

QStringList LogTypeItems() {
  return {QStringLiteral("一定"), QStringLiteral("月ごと"), QStringLiteral("日ごと")};
}

QWidget* FolderRow(QLineEdit* edit, QPushButton* button) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(edit);
  layout->addWidget(button);
  return row;
}

void ConnectFolderButton(QWidget* owner, QPushButton* button, QLineEdit* edit) {
  // With the owner as context, the connection ends when the owner is destroyed; the edit is held
  // as a bare pointer and must live as long.
  QObject::connect(button, &QPushButton::clicked, owner, [owner, edit] {
    QString folder = SelectFolder(owner);
    if (!folder.isEmpty()) edit->setText(folder);
  });
}

QGroupBox* Group(const QString& title, QLayout* layout) {
  auto* box = new QGroupBox(title);
  box->setLayout(layout);
  return box;
}

QString ListText(const std::vector<std::string>& values) {
  QString text;
  for (const std::string& value : values) text += ToQt(value) + ' ';
  return text;
}

std::vector<std::string> ListValues(const QString& text) {
  std::vector<std::string> values;
  // Runs of blanks and tabs count as one separator and empty parts are dropped, so "a  b " gives
  // "a" and "b", and the blank ListText leaves at the end adds no value.
  for (const QString& word :
       text.split(QRegularExpression(QStringLiteral("[ \t]+")), Qt::SkipEmptyParts))
    values.push_back(FromQt(word));
  return values;
}

}  // namespace pelmar
