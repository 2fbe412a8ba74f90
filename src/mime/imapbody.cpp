// ENVELOPE, BODY and BODYSTRUCTURE.
#include "mime/imapbody.h"

#include "mime/address.h"
#include "mime/imapstring.h"

namespace pelmar {

namespace {

// Writes a parsed message as IMAP's parenthesised lists, appending to a single output string.
// AppendBody puts the parentheses around a part and hands it to AppendMultipart or
// AppendSinglePart, which call AppendBody again for child parts or a carried message, so the
// output nests as the part tree does. A carried message also gets its envelope, from the same
// AppendEnvelope that serves ImapEnvelope. Clients know an item by its position, so an absent one
// is written as NIL or a default, and the order of the appends must stay.
std::optional<std::string> FieldValue(const std::vector<TMimeField>& header,
                                      std::string_view name) {
  const TMimeField* f = FindField(header, name);
  if (!f) return std::nullopt;
  return f->value;
}

// Keeps "absent" apart from "empty": a name that is present but empty stays a string and does not
// become NIL.
std::optional<std::string> Some(const std::string& s, bool present) {
  return present ? std::optional<std::string>(s) : std::nullopt;
}

// An address list, or NIL when the field is missing or names nobody.
void AppendAddresses(std::string& out, const TMimeField* field) {
  std::vector<TMailAddress> list;
  if (field) list = ParseAddressList(field->value);
  // IMAP's grammar has no empty address list, so "()" must not be written.
  if (list.empty()) {
    out += "NIL";
    return;
  }
  out += '(';
  for (const TMailAddress& a : list) {
    out += '(';
    // A NIL host marks group syntax: with a mailbox, which holds the group's name, the entry opens
    // a group, and with a NIL mailbox it closes it. The members stand between the two as ordinary
    // entries.
    switch (a.kind) {
      case TAddressKind::kGroupEnd:
        out += "NIL NIL NIL NIL";
        break;
      case TAddressKind::kGroupStart:
        out += "NIL NIL ";
        AppendImapString(out, a.mailbox);
        out += " NIL";
        break;
      case TAddressKind::kMailbox:
        AppendImapNString(out, Some(a.name, a.hasName));
        out += ' ';
        AppendImapNString(out, Some(a.route, !a.route.empty()));
        out += ' ';
        // A NIL host would read as the start of a group.
        AppendImapString(out, a.mailbox.empty() ? std::string("MISSING_MAILBOX") : a.mailbox);
        out += ' ';
        AppendImapString(out,
                         a.hasHost && !a.host.empty() ? a.host : std::string("MISSING_DOMAIN"));
        break;
    }
    out += ')';
  }
  out += ')';
}

const char kHex[] = "0123456789ABCDEF";

// An RFC 2231 value in its wire form again: "charset'language'%XX...".
std::string ExtendedValue(const TMimeParam& p) {
  std::string out = p.charset + "'" + p.language + "'";
  for (char c : p.value) {
    auto b = static_cast<unsigned char>(c);
    // The quote, the percent sign and the asterisk are not in this set: they are syntax in the
    // wire form, so a value that holds them must be escaped to read back the same.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' ||
                 c == '+' || c == '^' || c == '`' || c == '{' || c == '}' || c == '|';
    if (plain) {
      out += c;
    } else {
      out += '%';
      // The byte 0xE3 gives 14 and then 3, so "%E3". The unsigned copy keeps the index in range
      // where char is signed.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

void AppendParam(std::string& out, std::string_view name, std::string_view value) {
  // The caller must have written the list's "(" already: it shows that the first pair needs no
  // blank, and back() may not be called on an empty string.
  if (out.back() != '(') out += ' ';
  AppendImapString(out, name);
  out += ' ';
  AppendImapString(out, value);
}

// Plain parameters first, then those in RFC 2231's charset form (their
// names marked with "*" as in the header), as clients know them from other
// servers. A text part names its charset: us-ascii when it has none.
void AppendParams(std::string& out, const std::vector<TMimeParam>& params, bool text) {
  bool needCharset = text && !FindParam(params, "charset");
  // A text part without parameters still gets a list, holding only the default charset.
  if (params.empty() && !needCharset) {
    out += "NIL";
    return;
  }
  out += '(';
  for (const TMimeParam& p : params) {
    if (!p.extended) AppendParam(out, p.name, p.value);
  }
  for (const TMimeParam& p : params) {
    if (p.extended) AppendParam(out, p.name + "*", ExtendedValue(p));
  }
  if (needCharset) AppendParam(out, "charset", "us-ascii");
  out += ')';
}

// The tail that both kinds of part share. What differs, the MD5 or a multipart's parameters, has
// to be written before this call to keep the RFC's order.
void AppendExtension(std::string& out, const TMimePart& part) {
  out += ' ';
  if (part.disposition) {
    out += '(';
    AppendImapString(out, *part.disposition);
    out += ' ';
    AppendParams(out, part.dispositionParams, false);
    out += ')';
  } else {
    out += "NIL";
  }
  out += ' ';
  if (part.languages.empty()) {
    out += "NIL";
  } else {
    out += '(';
    for (size_t i = 0; i < part.languages.size(); ++i) {
      if (i) out += ' ';
      AppendImapString(out, part.languages[i]);
    }
    out += ')';
  }
  out += ' ';
  AppendImapNString(out, part.location);
}

void AppendEnvelope(std::string& out, const std::vector<TMimeField>& h) {
  out += '(';
  AppendImapNString(out, FieldValue(h, "date"));
  out += ' ';
  AppendImapNString(out, FieldValue(h, "subject"));
  const TMimeField* from = FindField(h, "from");
  const TMimeField* sender = FindField(h, "sender");
  const TMimeField* replyTo = FindField(h, "reply-to");
  // A header whose only address field is From writes that list three times, then NIL for To, Cc
  // and Bcc.
  for (const TMimeField* f : {from, sender ? sender : from, replyTo ? replyTo : from,
                              FindField(h, "to"), FindField(h, "cc"), FindField(h, "bcc")}) {
    out += ' ';
    AppendAddresses(out, f);
  }
  out += ' ';
  AppendImapNString(out, FieldValue(h, "in-reply-to"));
  out += ' ';
  AppendImapNString(out, FieldValue(h, "message-id"));
  out += ')';
}

void AppendBody(std::string& out, const TMimePart& part, bool extended);

// Children follow each other without a blank, and no type is written: a client knows a multipart
// by the "(" where a single part has its type string.
void AppendMultipart(std::string& out, const TMimePart& part, bool extended) {
  for (const TMimePart& child : part.children) AppendBody(out, child, extended);
  out += ' ';
  AppendImapString(out, part.subtype);
  if (!extended) return;
  out += ' ';
  AppendParams(out, part.params, false);
  AppendExtension(out, part);
}

void AppendSinglePart(std::string& out, const TMimePart& part, bool extended) {
  AppendImapString(out, part.type);
  out += ' ';
  AppendImapString(out, part.subtype);
  out += ' ';
  AppendParams(out, part.params, part.IsText());
  out += ' ';
  AppendImapNString(out, part.id);
  out += ' ';
  AppendImapNString(out, part.description);
  out += ' ';
  // The grammar wants a string here, so a part that declares no encoding gets MIME's default and
  // not NIL.
  AppendImapString(out, part.encodingName ? *part.encodingName : std::string("7bit"));
  out += ' ';
  // The size counts the body still encoded, the same bytes ImapSection cuts out for this part's
  // number.
  out += std::to_string(part.bodyLength);
  if (part.IsMessage()) {
    // Relies on every part for which IsMessage() holds having its carried message as first child;
    // front() on an empty vector is undefined.
    const TMimePart& carried = part.children.front();
    out += ' ';
    AppendEnvelope(out, carried.fields);
    out += ' ';
    AppendBody(out, carried, extended);
    out += ' ';
    out += std::to_string(part.bodyLines);
  } else if (part.IsText()) {
    out += ' ';
    out += std::to_string(part.bodyLines);
  }
  if (!extended) return;
  out += ' ';
  AppendImapNString(out, part.md5);
  AppendExtension(out, part);
}

void AppendBody(std::string& out, const TMimePart& part, bool extended) {
  out += '(';
  if (part.IsMultipart()) {
    AppendMultipart(out, part, extended);
  } else {
    AppendSinglePart(out, part, extended);
  }
  out += ')';
}

}  // namespace

std::string ImapEnvelope(const std::vector<TMimeField>& header) {
  std::string out;
  AppendEnvelope(out, header);
  return out;
}

std::string ImapEnvelope(const TMimePart& message) { return ImapEnvelope(message.fields); }

std::string ImapBodyStructure(const TMimePart& message, bool extended) {
  std::string out;
  AppendBody(out, message, extended);
  return out;
}

}  // namespace pelmar
