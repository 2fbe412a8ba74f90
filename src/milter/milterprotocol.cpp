// Packets of the mail filter protocol.
#include "milter/milterprotocol.h"

namespace pelmar::milter {

// Builds packets and takes them apart again. Packet writes the length with PutNumber and
// TPacketReader::Next reads it with GetNumber, so both keep the same byte order. The reader holds
// received bytes until a packet is whole, so packets may arrive in pieces or several at once.
void PutNumber(std::string& out, uint32_t value) {
  out.push_back(static_cast<char>(value >> 24));
  out.push_back(static_cast<char>(value >> 16));
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value));
}

uint32_t GetNumber(std::string_view data, size_t at) {
  // Data too short for four bytes gives 0, which a caller can't tell from a real 0.
  if (at + 4 > data.size()) return 0;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(data[at + i]);
  return value;
}

std::string Packet(char code, std::string_view data) {
  std::string out;
  out.reserve(5 + data.size());
  // Five bytes of data give a length of 6 and ten bytes in all.
  PutNumber(out, static_cast<uint32_t>(data.size() + 1));
  out.push_back(code);
  out.append(data);
  return out;
}

std::string NulTexts(const std::vector<std::string_view>& texts) {
  std::string out;
  for (std::string_view text : texts) {
    out.append(text);
    out.push_back('\0');
  }
  return out;
}

std::vector<std::string> SplitNul(std::string_view data) {
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string_view::npos) end = data.size();
    texts.emplace_back(data.substr(start, end - start));
    start = end + 1;
  }
  return texts;
}

bool TPacketReader::Next(TPacket& packet) {
  if (broken_ || buffer_.size() < 4) return false;
  const uint32_t length = GetNumber(buffer_, 0);
  // Checked before waiting for the rest, so an oversized length never makes the buffer collect
  // that much.
  if (length == 0 || length > kMaxPacket) {
    broken_ = true;
    return false;
  }
  if (buffer_.size() < 4 + size_t{length}) return false;
  packet.Code = buffer_[4];
  packet.Data.assign(buffer_, 5, length - 1);
  buffer_.erase(0, 4 + size_t{length});
  return true;
}

}  // namespace pelmar::milter
