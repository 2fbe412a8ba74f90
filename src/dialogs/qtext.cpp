// CP932 <-> Qt text conversion.
#include "dialogs/qtext.h"

#include <QList>

#include "foundation/cp932.h"

namespace pelmar {

QString ToQt(std::string_view cp932) {
  if (auto utf8 = Cp932ToUtf8(cp932)) return QString::fromStdString(*utf8);
  return QString::fromLatin1(cp932.data(), static_cast<qsizetype>(cp932.size()));
}

std::string FromQt(const QString& text) {
  if (auto cp932 = Utf8ToCp932(text.toStdString())) return *cp932;
  // Convert character by character so one foreign character costs only itself.
  std::string out;
  const QList<uint> codePoints = text.toUcs4();
  for (uint codePoint : codePoints) {
    char32_t one32 = codePoint;
    QString one = QString::fromUcs4(&one32, 1);
    auto converted = Utf8ToCp932(one.toStdString());
    out += converted ? *converted : std::string("?");
  }
  return out;
}

}  // namespace pelmar
