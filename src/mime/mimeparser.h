// The MIME structure of a message (RFC 2045, 2046): a tree of parts, each
// with its header fields and the byte ranges of its header and body in the
// message text, which the tree does not hold (sections are cut from it).
//
//   ParseMessage(message): never fails. Nested multiparts and message/rfc822
//     parts are followed to kMaxDepth levels and kMaxParts parts in all; a
//     multipart that can't be split (no boundary, no delimiter line, too
//     deep) is one text/plain part, so a message that is no valid MIME is
//     still one text part. At most kMaxFields header fields are kept. Time
//     and memory are linear in the message size (times the depth, for the
//     delimiter scans of nested multiparts).
//
// The offsets are those of the text given: a server that serves a message
// stored with bare LF line ends as CRLF parses the CRLF form.
//
// A message/rfc822 part holds the message it carries as its one child: that
// child's header is the carried message's header, its body the rest.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/headerfield.h"
#include "mime/mimeparams.h"
#include "mime/transfer.h"

namespace pelmar {

inline constexpr int kMaxDepth = 50;
inline constexpr size_t kMaxParts = 5000;
inline constexpr size_t kMaxFields = 20000;  // header fields kept in all parts together

struct TMimePart {
  std::vector<TMimeField> fields;
  size_t headerOffset = 0;
  size_t headerLength = 0;  // with the empty line that ends the header
  size_t bodyOffset = 0;
  size_t bodyLength = 0;
  size_t bodyLines = 0;  // line ends in the body

  // Content-Type, as written (the defaults of RFC 2045 when there is none).
  std::string type = "text";
  std::string subtype = "plain";
  std::vector<TMimeParam> params;

  TTransferEncoding encoding = TTransferEncoding::kSevenBit;
  std::optional<std::string> encodingName;  // Content-Transfer-Encoding as written
  std::optional<std::string> id;            // Content-ID
  std::optional<std::string> description;   // Content-Description
  std::optional<std::string> md5;           // Content-MD5
  std::optional<std::string> location;      // Content-Location
  std::vector<std::string> languages;       // Content-Language
  std::optional<std::string> disposition;   // Content-Disposition's value
  std::vector<TMimeParam> dispositionParams;

  std::vector<TMimePart> children;  // the parts of a multipart, or the carried message

  bool IsMultipart() const;
  bool IsMessage() const;  // message/rfc822: children[0] is the carried message
  bool IsText() const;
  const TMimeField* Field(std::string_view name) const { return FindField(fields, name); }
  const TMimeParam* Param(std::string_view name) const { return FindParam(params, name); }
  // The charset a text part declares ("us-ascii" when it declares none).
  std::string Charset() const;
  size_t Size() const { return headerLength + bodyLength; }
};

TMimePart ParseMessage(std::string_view message);

}  // namespace pelmar
