// Section texts of FETCH.
#include "mime/imapsection.h"

#include "mime/tokens.h"

namespace pelmar {

namespace {

// Resolves IMAP section names such as "1.2.MIME" against a parsed message and returns the bytes
// they stand for. TakeNumbers strips the part numbers, FindPart follows them down the tree, and
// the rest of the name selects a header, a text or the MIME header. ImapSection gives the bytes
// still encoded, while ImapBinarySection accepts numbers only and undoes the transfer encoding.
// Both need the tree that was parsed from this same message, since the part offsets index into it.
constexpr size_t kMaxPartNumbers = kMaxDepth * 2 + 2;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && NameIs(s.substr(0, prefix.size()), prefix);
}

// The part number at the front of the section ("1.2." of "1.2.MIME"); the
// rest is left in `section`. False for a number that is 0 or overflows.
bool TakeNumbers(std::string_view& section, std::vector<size_t>& numbers) {
  while (!section.empty() && section[0] >= '0' && section[0] <= '9') {
    size_t n = 0;
    size_t i = 0;
    for (; i < section.size() && section[i] >= '0' && section[i] <= '9'; ++i) {
      // Tested before each digit is added, so n never exceeds 1000000 * 10 + 9 and cannot
      // overflow.
      if (n > 1000000) return false;
      n = n * 10 + static_cast<size_t>(section[i] - '0');
    }
    if (n == 0 || numbers.size() >= kMaxPartNumbers) return false;
    numbers.push_back(n);
    section.remove_prefix(i);
    if (section.empty()) return true;
    if (section[0] != '.') return false;
    section.remove_prefix(1);
    if (section.empty()) return false;  // "1." names nothing
  }
  // Also reached with no number taken, for "HEADER" or an empty section; "1.2.MIME" gets here with
  // 1 and 2 taken and "MIME" left.
  return true;
}

// "(A B "C")": the names of a header list.
bool ParseNameList(std::string_view text, std::vector<std::string>& names) {
  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  if (pos >= text.size() || text[pos] != '(') return false;
  ++pos;
  while (true) {
    while (pos < text.size() && text[pos] == ' ') ++pos;
    if (pos >= text.size()) return false;
    if (text[pos] == ')') {
      ++pos;
      break;
    }
    if (text[pos] == '"') {
      // ReadQuoted must move `pos` past the quoted name, or this loop would not end.
      names.push_back(ReadQuoted(text, pos));
      continue;
    }
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != ')' && text[end] != '(') ++end;
    // Only a nested "(" gets here; without this check `pos` would stand still and empty names pile
    // up.
    if (end == pos) return false;
    names.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos == text.size() && !names.empty();
}

bool Listed(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& n : names) {
    if (NameIs(n, name)) return true;
  }
  return false;
}

std::string_view Cut(std::string_view message, size_t offset, size_t length) {
  return message.substr(offset, length);
}

// HEADER, HEADER.FIELDS[.NOT] or TEXT of the message whose root is `m`.
bool MessageText(std::string_view message, const TMimePart& m, std::string_view what,
                 std::string& out) {
  if (NameIs(what, "HEADER")) {
    out = Cut(message, m.headerOffset, m.headerLength);
    return true;
  }
  if (NameIs(what, "TEXT")) {
    out = Cut(message, m.bodyOffset, m.bodyLength);
    return true;
  }
  // The longer name is tested first because "HEADER.FIELDS" is a prefix of it too; 17 and 13 below
  // are the two lengths.
  bool without = StartsWithNoCase(what, "HEADER.FIELDS.NOT");
  if (!without && !StartsWithNoCase(what, "HEADER.FIELDS")) return false;
  std::string_view list = what.substr(without ? 17 : 13);
  if (list.empty() || (list[0] != ' ' && list[0] != '(')) return false;
  std::vector<std::string> names;
  if (!ParseNameList(list, names)) return false;
  out.clear();
  for (const TMimeField& f : m.fields) {
    // With NOT, a listed field compares true to true and is dropped. Fields come out in the
    // message's order, repeated ones included, not in the order of the list.
    if (Listed(names, f.name) != without) out += f.Raw(message);
  }
  out += "\r\n";
  return true;
}

// One step of a part number: the n-th part of a multipart; the first part
// of a message that is no multipart is its body.
const TMimePart* Step(const TMimePart& part, size_t n) {
  // `n` must be at least 1, or n - 1 would wrap around; TakeNumbers refuses 0.
  if (part.IsMultipart()) return n <= part.children.size() ? &part.children[n - 1] : nullptr;
  return n == 1 ? &part : nullptr;
}

}  // namespace

const TMimePart* FindPart(const TMimePart& root, const std::vector<size_t>& numbers) {
  const TMimePart* part = &root;
  bool first = true;
  for (size_t n : numbers) {
    // The first number applies to the root itself, so "1" finds the body of a plain message. A
    // later number has to enter a carried message or a multipart, so "1.1" finds nothing there.
    if (first) {
      part = Step(*part, n);
    } else if (part->IsMessage()) {
      part = Step(part->children.front(), n);
    } else if (part->IsMultipart()) {
      part = Step(*part, n);
    } else {
      return nullptr;
    }
    if (!part) return nullptr;
    first = false;
  }
  return part;
}

bool ImapSection(std::string_view message, const TMimePart& root, std::string_view section,
                 std::string& out) {
  std::vector<size_t> numbers;
  if (!TakeNumbers(section, numbers)) return false;
  const TMimePart* part = FindPart(root, numbers);
  if (!part) return false;
  if (numbers.empty()) {
    if (section.empty()) {
      out = message;
      return true;
    }
    return MessageText(message, root, section, out);
  }
  if (section.empty()) {
    out = Cut(message, part->bodyOffset, part->bodyLength);
    return true;
  }
  if (NameIs(section, "MIME")) {
    out = Cut(message, part->headerOffset, part->headerLength);
    return true;
  }
  // After a number, HEADER and TEXT exist only for a carried message, and they mean its own header
  // and body, not the MIME header around it.
  if (!part->IsMessage()) return false;
  return MessageText(message, part->children.front(), section, out);
}

TBinaryResult ImapBinarySection(std::string_view message, const TMimePart& root,
                                std::string_view part, std::string& out) {
  std::vector<size_t> numbers;
  // Anything left after the numbers, as in "1.MIME", is refused.
  if (!TakeNumbers(part, numbers) || !part.empty()) return TBinaryResult::kNoSuchPart;
  if (numbers.empty()) {
    out = message;
    return TBinaryResult::kOk;
  }
  const TMimePart* p = FindPart(root, numbers);
  if (!p) return TBinaryResult::kNoSuchPart;
  std::string_view body = Cut(message, p->bodyOffset, p->bodyLength);
  // Multiparts and carried messages have no encoding of their own to undo.
  if (p->IsMultipart() || p->IsMessage()) {
    out = body;
    return TBinaryResult::kOk;
  }
  auto decoded = TransferDecode(body, p->encoding);
  // Reported to the caller, where DecodedBody would fall back to the raw bytes; `out` is not
  // touched.
  if (!decoded) return TBinaryResult::kUnknownEncoding;
  out = std::move(*decoded);
  return TBinaryResult::kOk;
}

}  // namespace pelmar
