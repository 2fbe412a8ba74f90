// Header fields with their offsets.
#include "mime/headerfield.h"

#include <cstring>

#include "mime/ascii.h"

namespace pelmar {

namespace {

// The end of the line that starts at `pos` (after its LF), at most `end`.
size_t LineEnd(std::string_view text, size_t pos, size_t end) {
  const void* lf = std::memchr(text.data() + pos, '\n', end - pos);
  return lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) + 1 : end;
}

bool EmptyLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

// The length of a field name at the start of the line, or 0 when the line
// is not a field: printable characters up to a colon (blanks before the
// colon are tolerated, as old mailers wrote them).
size_t NameLength(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] > ' ' && line[i] < 127 && line[i] != ':') ++i;
  size_t name = i;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return name > 0 && i < line.size() && line[i] == ':' ? name : 0;
}

// Line breaks go; the tab that begins a continuation line reads as a blank.
// Blanks before the text go, those after it stay (they are the field's).
std::string Unfold(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  bool lineStart = false;
  for (char c : raw) {
    if (c == '\r' || c == '\n') {
      lineStart = true;
      continue;
    }
    out += lineStart && c == '\t' ? ' ' : c;
    lineStart = false;
  }
  size_t first = out.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : out.substr(first);
}

void Finish(std::string_view text, TMimeField& field) {
  std::string_view raw = field.Raw(text);
  size_t colon = raw.find(':');
  field.value = Unfold(raw.substr(colon + 1));
}

}  // namespace

bool NameIs(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

THeader ParseHeader(std::string_view text, size_t begin, size_t end, size_t maxFields) {
  THeader header;
  header.offset = begin;
  TMimeField* open = nullptr;  // the field a continuation line extends
  size_t pos = begin;
  while (pos < end) {
    size_t next = LineEnd(text, pos, end);
    std::string_view line = text.substr(pos, next - pos);
    if (EmptyLine(line)) {
      pos = next;
      break;
    }
    if (IsBlank(line[0])) {
      if (open) open->length = next - open->offset;
    } else if (size_t name = NameLength(line)) {
      if (open) Finish(text, *open);
      open = nullptr;
      if (header.fields.size() < maxFields) {
        TMimeField& field = header.fields.emplace_back();
        field.name = std::string(line.substr(0, name));
        field.offset = pos;
        field.length = next - pos;
        open = &field;
      } else {
        header.truncated = true;
      }
    } else {
      if (open) Finish(text, *open);
      open = nullptr;
    }
    pos = next;
  }
  if (open) Finish(text, *open);
  header.length = pos - begin;
  return header;
}

std::vector<TMimeField> HeaderFields(std::string_view message) {
  return ParseHeader(message, 0, message.size()).fields;
}

const TMimeField* FindField(const std::vector<TMimeField>& fields, std::string_view name) {
  for (const TMimeField& f : fields) {
    if (NameIs(f.name, name)) return &f;
  }
  return nullptr;
}

}  // namespace pelmar
