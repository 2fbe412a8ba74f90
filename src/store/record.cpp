// The record of a stored message: see record.h.
#include "store/record.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "foundation/date.h"
#include "foundation/format.h"
#include "store/storeio.h"

namespace pelmar {

namespace {

// Turns a message record into its twelve-line text and back, and finds which bytes of a changed
// text can be overwritten in place. Text and Parse both go by line position, so a field added to
// one needs the same place in the other and a larger kDfLines. SmallChange compares two such
// texts.
constexpr int kDfLines = 12;
// What a disk writes whole: a change in place stays within it.
constexpr size_t kSectorBytes = 512;

// A line break left inside a field would push the later lines down by one, and Parse would then
// fill the wrong fields.
std::string OneLine(const std::string& text) {
  std::string line = text;
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  return line;
}

}  // namespace

TDf TDf::Create(std::string from, std::string to, std::string host, std::string addr,
                std::string date) {
  TDf df;
  df.ArriveTime = TStoreIo::System().Now();
  df.From = std::move(from);
  df.To = std::move(to);
  df.Host = std::move(host);
  df.Addr = std::move(addr);
  df.Date = std::move(date);
  if (df.Date.empty()) Rfc822Date(df.Date, static_cast<std::time_t>(df.ArriveTime));
  return df;
}

std::string TDf::Text() const {
  // Numbers are not padded, so Tries going from 9 to 10 lengthens the text and SmallChange then
  // gives none.
  return Format("%d\r\n%d\r\n%.0f\r\n%d\r\n%.0f\r\n", static_cast<int>(Status), Tries, TryTime,
                Bounce, ArriveTime) +
         OneLine(From) + "\r\n" + OneLine(To) + "\r\n" + OneLine(Host) + "\r\n" + OneLine(Addr) +
         "\r\n" + OneLine(Date) + "\r\n" + Format("%d\r\n", Size) + OneLine(Id) + "\r\n";
}

bool TDf::Parse(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size() && static_cast<int>(lines.size()) < kDfLines) {
    size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // No field is assigned before this check, so a short text leaves the record as it was.
  if (static_cast<int>(lines.size()) < kDfLines) return false;
  Status = static_cast<TStatus>(std::atoi(lines[0].c_str()));
  Tries = std::atoi(lines[1].c_str());
  TryTime = std::strtod(lines[2].c_str(), nullptr);
  Bounce = std::atoi(lines[3].c_str());
  ArriveTime = std::strtod(lines[4].c_str(), nullptr);
  From = lines[5];
  To = lines[6];
  Host = lines[7];
  Addr = lines[8];
  Date = lines[9];
  Size = std::atoi(lines[10].c_str());
  Id = lines[11];
  return true;
}

// Without a '$', find gives npos and the whole Id comes back.
std::string TDf::ShortId() const { return Id.substr(0, Id.find('$')); }

bool StatusIsOneDigit(const std::string& text) {
  return text.size() > 1 && text[1] == '\r' && text[0] >= '0' && text[0] <= '9';
}

char StatusDigit(TStatus status) {
  const int number = static_cast<int>(status);
  // A number outside 0 to 9 gives the null character, not '0'.
  return number >= 0 && number <= 9 ? static_cast<char>('0' + number) : 0;
}

std::optional<std::pair<size_t, size_t>> SmallChange(const std::string& before,
                                                     const std::string& after) {
  if (before.size() != after.size()) return std::nullopt;
  const auto first = std::mismatch(before.begin(), before.end(), after.begin());
  if (first.first == before.end()) return std::make_pair(size_t{0}, size_t{0});
  // Matching from the back measures the common tail. For "abXde" and "abYde" the front scan stops
  // at 2 and two bytes match at the back, so to is 5 - 2 = 3 and the range is [2, 3).
  const auto last = std::mismatch(before.rbegin(), before.rend(), after.rbegin());
  const size_t from = static_cast<size_t>(first.first - before.begin());
  const size_t to = before.size() - static_cast<size_t>(last.first - before.rbegin());
  if (to > kSectorBytes) return std::nullopt;
  return std::make_pair(from, to);
}

}  // namespace pelmar
