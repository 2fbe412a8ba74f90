// TLogView: the main window's log view and the log's screen target. Lines
// come from any thread with the log's lock held; they are counted at once
// and handed to the view on the window thread through its event queue, so
// a writer never waits for the window. Line texts are CP932 and are shown
// as Unicode.
//
//   Widget(): the read-only text view; whenever it is shown it comes up on
//     the newest lines, scrolled to their start.
//   Count(): the lines the view holds or has been handed.
//   Clear() / Append(line): empty the view / add one line (any thread).
//   Lines(): the text of the view, one entry per line (window thread).
#pragma once

#include <QStringList>
#include <mutex>
#include <string>

#include "foundation/log.h"

class QPlainTextEdit;
class QWidget;

namespace pelmar {

class TLogView : public TLogScreen {
 public:
  explicit TLogView(QWidget* parent);

  QPlainTextEdit* Widget() const { return widget_; }

  int Count() const override;
  void Clear() override;
  bool Append(const std::string& line) override;

  QStringList Lines() const;

 private:
  QPlainTextEdit* widget_;  // owned by its parent widget
  // Keeps the count and the order of posted changes together.
  mutable std::mutex lock_;
  int count_ = 0;
};

// A CP932 text for display; bytes that are no CP932 text show as Latin-1.
QString DisplayText(std::string_view cp932);
// The CP932 text of a displayed one (the inverse of DisplayText).
std::string SystemText(const QString& text);

}  // namespace pelmar
