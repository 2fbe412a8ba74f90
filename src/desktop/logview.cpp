// The log view: lines counted on the writer's thread, shown on the window's.
#include "desktop/logview.h"

#include <QMetaObject>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>

#include "foundation/cp932.h"

namespace pelmar {

QString DisplayText(std::string_view cp932) {
  if (auto utf8 = Cp932ToUtf8(cp932)) return QString::fromStdString(*utf8);
  return QString::fromLatin1(cp932.data(), static_cast<qsizetype>(cp932.size()));
}

std::string SystemText(const QString& text) {
  if (auto cp932 = Utf8ToCp932(text.toStdString())) return *cp932;
  return text.toLatin1().toStdString();
}

namespace {

// The text cursor sits at the end of the newest line, and the view scrolls
// to it when it is shown: right past the date and the service name of a
// long line. Lines written while the view was hidden are not followed
// either. So a view that is shown comes up on the newest lines, from their
// start.
class TLogEdit : public QPlainTextEdit {
 public:
  using QPlainTextEdit::QPlainTextEdit;

 protected:
  void showEvent(QShowEvent* event) override {
    QPlainTextEdit::showEvent(event);
    // After the layout that the show starts.
    QTimer::singleShot(0, this, [this] {
      verticalScrollBar()->setValue(verticalScrollBar()->maximum());
      horizontalScrollBar()->setValue(0);
    });
  }
};

}  // namespace

TLogView::TLogView(QWidget* parent) : widget_(new TLogEdit(parent)) {
  widget_->setReadOnly(true);
  widget_->setLineWrapMode(QPlainTextEdit::NoWrap);
  widget_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  widget_->setUndoRedoEnabled(false);
}

int TLogView::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return count_;
}

void TLogView::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  count_ = 0;
  QMetaObject::invokeMethod(
      widget_, [view = widget_] { view->clear(); }, Qt::QueuedConnection);
}

bool TLogView::Append(const std::string& line) {
  QString text = DisplayText(line);
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
  QMetaObject::invokeMethod(
      widget_, [view = widget_, text] { view->appendPlainText(text); }, Qt::QueuedConnection);
  return true;
}

QStringList TLogView::Lines() const {
  QString text = widget_->toPlainText();
  if (text.isEmpty()) return {};
  return text.split('\n');
}

}  // namespace pelmar
