// Parsing of the MIME tree.
#include "mime/mimeparser.h"

#include <algorithm>

#include "mime/ascii.h"
#include "mime/tokens.h"

namespace pelmar {

namespace {

// The parts and fields left to a message, so that one full of tiny parts or
// fields can't make the tree many times larger than its text.
struct TBudget {
  size_t parts = kMaxParts;
  size_t fields = kMaxFields;
};

void ApplyContentType(TMimePart& part, std::string_view value) {
  TParamValue v = ParseParamValue(value);
  size_t slash = v.value.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == v.value.size()) {
    // A type we can't read is plain text (RFC 2045, 5.2); its charset still counts.
    part.type = "text";
    part.subtype = "plain";
  } else {
    part.type = v.value.substr(0, slash);
    part.subtype = v.value.substr(slash + 1);
  }
  part.params = std::move(v.params);
}

std::vector<std::string> Languages(std::string_view value) {
  std::vector<std::string> out;
  std::string tag;
  // Going on to pos == value.size() lets the end act as a last comma, which pushes the final tag:
  // "en, ja" gives "en" and "ja". Empty tags are skipped.
  for (size_t pos = 0; pos <= value.size();) {
    size_t next = pos < value.size() ? SkipBlanksAndComments(value, pos) : pos;
    if (next != pos) {
      pos = next;
      continue;
    }
    if (pos == value.size() || value[pos] == ',') {
      if (!tag.empty() && out.size() < kMaxParams) out.push_back(std::move(tag));
      tag.clear();
      ++pos;
      continue;
    }
    tag += value[pos++];
  }
  return out;
}

// Of a repeated field the first counts, for languages the first that yields a tag. The digest
// default is set before the loop so that the part's own Content-Type overrides it.
void ApplyFields(TMimePart& part, bool digest) {
  if (digest) {
    part.type = "message";
    part.subtype = "rfc822";
  }
  for (const TMimeField& f : part.fields) {
    std::string_view name = f.name;
    if (name.size() < 8 || !NameIs(name.substr(0, 8), "content-")) continue;
    std::string_view what = name.substr(8);
    auto once = [&](std::optional<std::string>& slot) {
      if (!slot) slot = f.value;
    };
    if (NameIs(what, "type")) {
      // Compares addresses, so only the field that Field() finds is applied and the type agrees
      // with what a lookup by name shows.
      if (&f == part.Field("content-type")) ApplyContentType(part, f.value);
    } else if (NameIs(what, "transfer-encoding")) {
      // Must run before once() fills encodingName, which also serves as the mark that the encoding
      // has been read.
      if (!part.encodingName) part.encoding = ParseTransferEncoding(f.value);
      once(part.encodingName);
    } else if (NameIs(what, "id")) {
      once(part.id);
    } else if (NameIs(what, "description")) {
      once(part.description);
    } else if (NameIs(what, "md5")) {
      once(part.md5);
    } else if (NameIs(what, "location")) {
      once(part.location);
    } else if (NameIs(what, "language")) {
      if (part.languages.empty()) part.languages = Languages(f.value);
    } else if (NameIs(what, "disposition")) {
      if (part.disposition) continue;
      TParamValue v = ParseParamValue(f.value);
      part.disposition = std::move(v.value);
      part.dispositionParams = std::move(v.params);
    }
  }
}

class TParser {
 public:
  explicit TParser(std::string_view text) : text_(text) {}

  // The entity in [begin, end): its header, its body and, for a multipart
  // or a message/rfc822 part, its children.
  void Parse(TMimePart& part, size_t begin, size_t end, int depth, bool digest) {
    THeader header = ParseHeader(text_, begin, end, std::min(kMaxHeaderFields, budget_.fields));
    // The header was limited to what the budget had left, which keeps this unsigned subtraction
    // from wrapping.
    budget_.fields -= header.fields.size();
    part.fields = std::move(header.fields);
    part.headerOffset = begin;
    part.headerLength = header.length;
    part.bodyOffset = header.BodyOffset();
    part.bodyLength = end - part.bodyOffset;
    std::string_view body = text_.substr(part.bodyOffset, part.bodyLength);
    part.bodyLines = static_cast<size_t>(std::count(body.begin(), body.end(), '\n'));
    ApplyFields(part, digest);
    if (part.IsMultipart()) {
      // The root is level 0. Depth is tested before Split, so a multipart at level 50 is not
      // opened.
      if (depth >= kMaxDepth || !Split(part, depth)) MakeText(part);
    } else if (NameIs(part.type, "message") && NameIs(part.subtype, "rfc822")) {
      if (depth >= kMaxDepth || budget_.parts == 0) {
        MakeText(part);
        return;
      }
      --budget_.parts;
      part.children.emplace_back();
      // The reference to the new child stays valid, as the recursion grows only the child's own
      // children. Offsets are absolute in text_, not relative to the enclosing body.
      Parse(part.children.back(), part.bodyOffset, end, depth + 1, false);
    }
  }

 private:
  // Leaves the offsets, fields and transfer encoding as they are. With params gone there is no
  // boundary any more and Charset() answers us-ascii.
  static void MakeText(TMimePart& part) {
    part.type = "text";
    part.subtype = "plain";
    part.params.clear();
    part.children.clear();
  }

  // Where the next delimiter line "--boundary" begins, from the line start
  // `from` on; `close` says whether it is the closing one ("--boundary--"),
  // `lineEnd` where the line after it begins.
  size_t FindDelimiter(std::string_view boundary, size_t from, size_t end, bool& close,
                       size_t& lineEnd) const {
    size_t pos = from;
    while (pos < end) {
      if (end - pos >= boundary.size() + 2 && text_[pos] == '-' && text_[pos + 1] == '-' &&
          text_.compare(pos + 2, boundary.size(), boundary) == 0) {
        size_t after = pos + 2 + boundary.size();
        close = end - after >= 2 && text_[after] == '-' && text_[after + 1] == '-';
        size_t rest = close ? after + 2 : after;
        size_t lf = text_.find('\n', rest);
        // text_ may go on past end, so a line feed found there lies outside this body and the line
        // is cut at end.
        lineEnd = lf == std::string_view::npos || lf >= end ? end : lf + 1;
        // Only blanks may follow a delimiter; anything may follow the closing one.
        bool padding = true;
        // Tells the line "--ab" apart from boundary "a": the "b" is no padding, so the line counts
        // as text and the scan goes on.
        for (size_t i = rest; i < lineEnd && !close; ++i) {
          char c = text_[i];
          if (!IsBlank(c) && c != '\r' && c != '\n') padding = false;
        }
        if (padding) return pos;
      }
      size_t lf = text_.find('\n', pos);
      if (lf == std::string_view::npos || lf + 1 >= end) return std::string_view::npos;
      pos = lf + 1;
    }
    return std::string_view::npos;
  }

  // The line end before a delimiter belongs to it, not to the part before.
  size_t PartEnd(size_t delimiter, size_t partBegin) const {
    // For "ab\r\n--x" with the part from 0, the delimiter is at 4 and the part ends at 2. The
    // bound at partBegin keeps an empty part from reaching back into the delimiter line before it.
    size_t e = delimiter;
    if (e > partBegin && text_[e - 1] == '\n') --e;
    if (e > partBegin && text_[e - 1] == '\r') --e;
    return e;
  }

  bool Split(TMimePart& part, int depth) {
    const TMimeParam* b = part.Param("boundary");
    if (!b || b->value.empty() || b->value.size() > 200 || budget_.parts == 0) return false;
    std::string boundary = b->value;
    size_t end = part.bodyOffset + part.bodyLength;
    bool close = false;
    size_t lineEnd = 0;
    size_t delim = FindDelimiter(boundary, part.bodyOffset, end, close, lineEnd);
    // Text before the first delimiter belongs to no part. When the first one found is a closing
    // one, there are no parts to read.
    if (delim == std::string_view::npos || close) return false;
    bool digest = NameIs(part.subtype, "digest");
    // Parts beyond the budget are left out and those already read stay. Nested parts draw on the
    // same count, so it can reach 0 within one round.
    while (budget_.parts > 0) {
      // Saved before the next call, which overwrites lineEnd with the start of the following part.
      size_t partBegin = lineEnd;
      size_t next = FindDelimiter(boundary, partBegin, end, close, lineEnd);
      size_t partEnd = next == std::string_view::npos ? end : PartEnd(next, partBegin);
      --budget_.parts;
      part.children.emplace_back();
      Parse(part.children.back(), partBegin, partEnd, depth + 1, digest);
      if (next == std::string_view::npos || close) break;
    }
    return true;
  }

  std::string_view text_;
  TBudget budget_;
};

}  // namespace

bool TMimePart::IsMultipart() const { return NameIs(type, "multipart"); }

bool TMimePart::IsMessage() const {
  // The test for children makes children[0] usable whenever this is true.
  return NameIs(type, "message") && NameIs(subtype, "rfc822") && !children.empty();
}

bool TMimePart::IsText() const { return NameIs(type, "text"); }

std::string TMimePart::Charset() const {
  const TMimeParam* p = Param("charset");
  return p && !p->value.empty() ? p->value : std::string("us-ascii");
}

TMimePart ParseMessage(std::string_view message) {
  TMimePart root;
  // The parser only views the message and lives for this one statement; a new one for each message
  // starts with a full budget.
  TParser(message).Parse(root, 0, message.size(), 0, false);
  return root;
}

}  // namespace pelmar
