// Conversion between the system's CP932 byte texts and the Qt widgets'
// Unicode texts.
//
//   ToQt(cp932): the text for display; bytes that are no CP932 text are
//     shown one by one as Latin-1 so nothing disappears.
//   FromQt(text): the CP932 form; a character CP932 can't hold becomes '?'.
#pragma once

#include <QString>
#include <string>
#include <string_view>

namespace pelmar {

QString ToQt(std::string_view cp932);
std::string FromQt(const QString& text);

}  // namespace pelmar
