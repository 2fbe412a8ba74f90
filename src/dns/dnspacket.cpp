// DNS message parsing and building; see dnspacket.h.
#include "dns/dnspacket.h"

#include <algorithm>
#include <cstring>

namespace pelmar {

namespace {

constexpr int kHeaderSize = 12;
// Both top bits set mark a compression pointer; the other 14 bits of its two bytes are the offset
// from the start of the message, hence the 0x3FFF masks below. A byte with just one of the two
// bits set is read as a plain length, up to 191.
constexpr uint8_t kPointerMark = 0xC0;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Each byte is widened to unsigned before its shift: a first byte of 0x80 or more shifted left by
// 24 as an int would reach the sign bit.
uint32_t Get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Folds ASCII letters only, whatever the locale, since names compare without regard to ASCII case.
// It is meant for label text, not for length bytes: a length of 65 has the value of 'A'.
uint8_t Lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + 32) : c; }

bool Inside(int position, int length) { return position >= 0 && position < length; }

}  // namespace

// Decides in ParseSection whether the data is decoded as one name, with its pointers resolved, or
// copied as bytes. MX and SOA also hold names but mix them with numbers, so they have branches of
// their own there.
bool IsNameType(uint16_t type) {
  switch (type) {
    case kTypeNs:
    case kTypeCname:
    case kTypeMb:
    case kTypeMg:
    case kTypeMr:
    case kTypePtr:
      return true;
    default:
      return false;
  }
}

// The data is copied, so a record stays usable after the message buffer it was parsed from is
// gone.
TRR::TRR(int section, std::string name, const uint8_t* data, int length, int32_t ttl,
         uint16_t rrClass, uint16_t type)
    : Section(section),
      Name(std::move(name)),
      Type(type),
      Class(rrClass),
      Ttl(ttl),
      DataLength(static_cast<uint16_t>(length)),
      Data(data, data + length) {}

// ---------------------------------------------------------------------------
// Names

// Failures of DecodeName: the name runs past the end of the message, or it
// is malformed within it (a pointer loop, too much label text).
constexpr int kNameOutside = -1;
// Kept apart from kNameOutside because ParseSection stops the whole parse on the one and ends just
// the section on the other.
constexpr int kNameMalformed = -2;

// Decodes the name at `position` into its text form and, when `labels` is
// given, appends its label form without the zero byte (taken from the wire,
// so label bytes that hold dots survive). Returns the position after it.
static int DecodeName(const uint8_t* message, int length, int position, std::string& out,
                      std::vector<uint8_t>* labels, int limit) {
  // The text is cleared but `labels` is appended to: ParseSection relies on this to put an MX
  // preference in front of the name and to join the two names of an SOA. After a failure both may
  // hold part of a name.
  out.clear();
  int p = position;
  int after = -1;  // return position once a pointer was followed
  int jumps = 0;
  int total = 0;
  for (;;) {
    if (!Inside(p, length)) return kNameOutside;
    const uint8_t b = message[p];
    if (b == 0) {
      // No label text was seen, so this is the root, whether its zero byte stood here or was
      // reached through a pointer.
      if (total == 0) out = ".";
      return after >= 0 ? after : p + 1;
    }
    if ((b & kPointerMark) == kPointerMark) {
      if (p + 1 >= length) return kNameOutside;
      // Pointers may lead backwards, so a loop would otherwise run forever; the 129th jump ends
      // it.
      if (++jumps > kMaxPointerJumps) return kNameMalformed;
      // Only the first pointer sets the return position, as the name ends there in its own place.
      // For a name at 40 made of "www" and a pointer, the pointer stands at 44 and the result is
      // 46, wherever the rest is read.
      if (after < 0) after = p + 2;
      p = Get16(message + p) & 0x3FFF;
      continue;
    }
    // Label bytes alone count towards the limit, without the length bytes. Labels reached through
    // pointers count too, so a short message can't expand into text without bound.
    total += b;
    if (p + 1 + b > length) return kNameOutside;
    if (total > limit) return kNameMalformed;
    out.append(reinterpret_cast<const char*>(message + p + 1), b);
    out.push_back('.');
    if (labels) labels->insert(labels->end(), message + p, message + p + 1 + b);
    p += b + 1;
  }
}

int ReadName(const uint8_t* message, int length, int position, std::string& out, int limit) {
  // Folds kNameMalformed into -1, so callers have one failure value to test; a successful position
  // is at least 1.
  return std::max(DecodeName(message, length, position, out, nullptr, limit), -1);
}

bool NameToLabels(std::string_view text, std::vector<uint8_t>& out) {
  out.clear();
  // Each dot gives way to the length byte of a label; a name without a final dot needs one byte
  // more for its first label, and the closing zero takes another.
  out.reserve(text.size() + 2);  // one allocation however many labels
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string_view::npos) dot = text.size();
    const size_t piece = dot - start;
    // An empty piece ends the name here, so "a..b" gives the labels of "a" and what follows is
    // ignored.
    if (piece == 0) break;
    // The limit applies before the zero byte is added, so a result takes at most kMaxNameText + 1
    // bytes, the size of the buffers in Append and AddAnswer. On failure `out` keeps the labels
    // converted so far.
    if (piece > kMaxLabelLength || out.size() + 1 + piece > static_cast<size_t>(kMaxNameText))
      return false;
    out.push_back(static_cast<uint8_t>(piece));
    out.insert(out.end(), text.begin() + start, text.begin() + dot);
    start = dot + 1;
  }
  out.push_back(0);
  return true;
}

std::string LabelsToName(const uint8_t* labels, int length) {
  std::string out;
  out.reserve(size_t(std::max(length, 0)));
  int p = 0;
  // Stops at the first zero byte, so of SOA data only the first name comes out. Pointers are not
  // followed: the input must be label form that is already expanded.
  while (p < length && labels[p] != 0) {
    const int b = labels[p];
    // A label that claims more than is left is cut to what is there: with 4 bytes in all and a
    // first length of 5, three bytes are taken and the loop ends.
    const int take = std::min(b, length - p - 1);
    out.append(reinterpret_cast<const char*>(labels + p + 1), take);
    out.push_back('.');
    p += b + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

std::string TypeName(int type) {
  switch (type) {
    case kTypeA:
      return "A";
    case kTypeNs:
      return "NS";
    case kTypeCname:
      return "CNAME";
    case kTypeSoa:
      return "SOA";
    case kTypeMb:
      return "MB";
    case kTypeMg:
      return "MG";
    case kTypeMr:
      return "MR";
    case kTypeNull:
      return "NULL";
    case kTypeWks:
      return "WKS";
    case kTypePtr:
      return "PTR";
    case kTypeHinfo:
      return "HINFO";
    case kTypeMinfo:
      return "MINFO";
    case kTypeMx:
      return "MX";
    case kTypeTxt:
      return "TXT";
    case kTypeAaaa:
      return "AAAA";
    case kTypeSrv:
      return "SRV";
    case kTypeDs:
      return "DS";
    case kTypeRrsig:
      return "RRSIG";
    case kTypeNsec:
      return "NSEC";
    case kTypeDnskey:
      return "DNSKEY";
    case kTypeNsec3:
      return "NSEC3";
    case kTypeTlsa:
      return "TLSA";
    case kTypeAny:
      return "ANY";
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------
// Parsing

TDnsPacket::TDnsPacket(const uint8_t* message, int length) {
  // A null or too short message leaves every field at its default, with `Complete` false; Parse
  // reads the 12 header bytes unchecked and relies on this test.
  if (message != nullptr && length >= kHeaderSize) Parse(message, length, false);
}

TDnsPacket TDnsPacket::QuestionOf(const uint8_t* message, int length) {
  TDnsPacket packet;
  if (message != nullptr && length >= kHeaderSize) packet.Parse(message, length, true);
  return packet;
}

bool TDnsPacket::GetQuestion(std::string& name, uint16_t& type, uint16_t& rrClass) const {
  // The three outputs are left untouched when there is no question, which is also the case when
  // its bytes were cut short.
  if (!Question) return false;
  name = Question->Name;
  type = Question->Type;
  rrClass = Question->Class;
  return true;
}

// Any value other than the authority and additional sections gives the answers.
const std::vector<TRR>& TDnsPacket::Records(int section) const {
  switch (section) {
    case kSectionAuthority:
      return Authority;
    case kSectionAdditional:
      return Additional;
    default:
      return Answer;
  }
}

void TDnsPacket::Parse(const uint8_t* message, int length, bool questionOnly) {
  Id = Get16(message);
  Qr = message[2] >> 7;
  Opcode = (message[2] >> 3) & 0x0F;
  Aa = (message[2] >> 2) & 1;
  Tc = (message[2] >> 1) & 1;
  Rd = message[2] & 1;
  Ra = message[3] >> 7;
  Ad = (message[3] >> 5) & 1;
  Cd = (message[3] >> 4) & 1;
  Rcode = message[3] & 0x0F;
  QdCount = Get16(message + 4);
  AnCount = Get16(message + 6);
  NsCount = Get16(message + 8);
  ArCount = Get16(message + 10);

  int position = kHeaderSize;
  // The count is taken as signed, so 0x8000 and above count as no question. At most one question
  // is read, whatever the count.
  if (static_cast<int16_t>(QdCount) > 0) {
    if (length <= kHeaderSize) return;
    auto question = std::make_unique<TQD>();
    position = ReadName(message, length, position, question->Name);
    if (position < 0 || position + 4 > length) return;
    question->Type = Get16(message + position);
    question->Class = Get16(message + position + 2);
    position += 4;
    // Stored only once name, type and class were all read, so a `Question` that is set is a whole
    // one.
    Question = std::move(question);
    QuestionCount = 1;
  }
  if (questionOnly) {
    Complete = QuestionCount == 1;
    // The record is looked for only directly behind the question, so any answer or authority
    // record rules it out, and one that follows another additional record is not found.
    if (Complete && AnCount == 0 && NsCount == 0 && ArCount > 0)
      ReadEdns(message, length, position);
    return;
  }
  // As with the question count, values from 0x8000 up turn negative, and the loop in ParseSection
  // then runs zero times.
  const int counts[3] = {static_cast<int16_t>(AnCount), static_cast<int16_t>(NsCount),
                         static_cast<int16_t>(ArCount)};
  for (int section = kSectionAnswer; section <= kSectionAdditional; ++section) {
    // `position` carries over from section to section. A section ended early by a malformed record
    // still returns true, so `Complete` can be true while `Answer` holds fewer records than
    // AnCount says.
    if (!ParseSection(message, length, section, counts[section], position)) return;
  }
  Complete = true;
}

void TDnsPacket::ReadEdns(const uint8_t* message, int length, int position) {
  // The root as owner (one zero byte), the type, then the payload as class.
  if (position + 5 > length || message[position] != 0) return;
  if (Get16(message + position + 1) != kTypeOpt) return;
  // A payload of 0 becomes 1, because 0 in EdnsPayload means that the query had no such record.
  EdnsPayload = std::max<uint16_t>(Get16(message + position + 3), 1);
  // The TTL field: extended RCODE, version, then the flags, DO first.
  if (position + 9 <= length) EdnsDo = (message[position + 7] & 0x80) != 0;
}

bool TDnsPacket::ParseSection(const uint8_t* message, int length, int section, int count,
                              int& position) {
  std::vector<TRR>& records = section == kSectionAnswer      ? Answer
                              : section == kSectionAuthority ? Authority
                                                             : Additional;
  // `count` is only what the header claims. Records are stored whole, one by one, so those before
  // a bad one are kept.
  for (int i = 0; i < count; ++i) {
    if (!Inside(position, length)) return false;
    // A name that leaves the message makes it incomplete; one that is
    // malformed inside it only ends this section (the next reads from here).
    std::string owner;
    int p = DecodeName(message, length, position, owner, nullptr, kMaxNameText);
    if (p == kNameOutside) return false;
    if (p < 0) return true;
    // The fixed part takes 10 bytes: type 2, class 2, TTL 4 and data length 2.
    if (p + 10 > length) return false;
    const uint16_t type = Get16(message + p);
    const uint16_t rrClass = Get16(message + p + 2);
    // TTLs with the top bit set come out negative; they are kept that way.
    const int32_t ttl = static_cast<int32_t>(Get32(message + p + 4));
    const int rdLength = Get16(message + p + 8);
    p += 10;

    std::vector<uint8_t> data;
    if (type == kTypeSoa) {
      // Its names may be compressed: they are kept whole, so that the data
      // means the same outside the message (in the cache, in a signature).
      const int end = p + rdLength;
      if (end > length) return false;
      int at = p;
      for (int name = 0; name < 2; ++name) {
        std::string text;
        at = DecodeName(message, length, at, text, &data, kMaxNameText);
        if (at == kNameOutside) return false;
        if (at < 0 || at > end) return true;
        // DecodeName leaves the zero byte out; here it is needed to separate the first name from
        // the second and the second from the numbers.
        data.push_back(0);
      }
      // The five numbers take 4 bytes each, so exactly 20 bytes must remain after the names.
      if (end - at != 20) return true;
      data.insert(data.end(), message + at, message + end);
      p = end;
    } else if (IsNameType(type) || type == kTypeMx) {
      const int preference = type == kTypeMx ? 2 : 0;
      if (!Inside(p + preference, length)) return false;
      // The preference goes in first and DecodeName appends the name's labels behind it; for the
      // other types this range is empty.
      data.assign(message + p, message + p + preference);
      std::string target;
      const int after = DecodeName(message, length, p + preference, target, &data, kMaxNameText);
      if (after == kNameOutside) return false;
      if (after < 0) return true;
      p = after;
    } else {
      if (p + rdLength > length) return false;
      data.assign(message + p, message + p + rdLength);
      p += rdLength;
    }
    records.emplace_back(section, std::move(owner), data.data(), static_cast<int>(data.size()), ttl,
                         rrClass, type);
    // Moved on only after a record was stored, so an early return leaves it at the start of the
    // record that failed.
    position = p;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Building

TOrgDnsPacket::TOrgDnsPacket(int capacity)
    : Message(size_t(std::clamp(capacity, kHeaderSize, kMaxMessage)), 0) {}

void TOrgDnsPacket::SetHeader(const TDnsHeader& header) {
  // Clears just the header. Older bytes behind it don't matter, as Length bounds what is copied
  // out or searched for names. Room set aside by Reserve stays reserved.
  std::fill(Message.begin(), Message.begin() + kHeaderSize, 0);
  Put16(&Message[0], header.Id);
  Message[2] = static_cast<uint8_t>((header.Qr ? 0x80 : 0) | ((header.Opcode & 0x0F) << 3) |
                                    (header.Aa ? 0x04 : 0) | (header.Tc ? 0x02 : 0) |
                                    (header.Rd ? 0x01 : 0));
  Message[3] =
      static_cast<uint8_t>((header.Ra ? 0x80 : 0) | (header.Ad ? 0x20 : 0) | (header.Rcode & 0x0F));
  Length = kHeaderSize;
  questionEnd_ = kHeaderSize;
  NameSpotCount = 0;
}

void TOrgDnsPacket::SetCount(int offset, uint16_t count) { Put16(&Message[offset], count); }

void TOrgDnsPacket::RememberName(int position) {
  // Once the table is full, further names are simply not remembered; later names then compress
  // less, but stay correct.
  if (NameSpotCount < kMaxNameSpots) NameSpots[NameSpotCount++] = position;
}

bool TOrgDnsPacket::AddQuestion(std::string_view name, uint16_t type, uint16_t rrClass) {
  std::vector<uint8_t> labels;
  if (!NameToLabels(name, labels)) return false;
  // "mail.example." takes 5 + 8 + 1 = 14 bytes of labels, so with the header and the 4 bytes of
  // type and class the question ends at 30.
  const int end = kHeaderSize + static_cast<int>(labels.size()) + 4;
  if (end > Room()) return false;
  std::memcpy(&Message[kHeaderSize], labels.data(), labels.size());
  Put16(&Message[end - 4], type);
  Put16(&Message[end - 2], rrClass);
  SetCount(4, 1);
  NameSpotCount = 0;
  // The question's name becomes the first remembered one, the one Truncate keeps. The question has
  // to be added after SetHeader and before any record, since it is written at a fixed place and
  // sets Length anew.
  RememberName(kHeaderSize);
  Length = end;
  questionEnd_ = end;
  return true;
}

bool TOrgDnsPacket::Append(std::string_view owner, const uint8_t* body, int bodyLength, int nameAt,
                           int section) {
  std::vector<uint8_t> ownerLabels;
  if (!NameToLabels(owner, ownerLabels)) return false;
  uint8_t compressed[kMaxNameText + 1];
  const int n = CompressName(ownerLabels, compressed);
  // Everything is checked before the first write, so a failed call changes neither the bytes nor
  // the counts.
  if (Length + n + bodyLength > Room()) return false;
  std::memcpy(&Message[Length], compressed, n);
  std::memcpy(&Message[Length + n], body, bodyLength);
  // Must run before Length moves on, as the position is counted from the start of this record. The
  // owner itself is not remembered.
  if (nameAt >= 0) RememberName(Length + n + nameAt);
  Length += n + bodyLength;
  const int count = 6 + 2 * section;  // ANCOUNT, NSCOUNT, ARCOUNT
  SetCount(count, static_cast<uint16_t>(Get16(&Message[count]) + 1));
  return true;
}

bool TOrgDnsPacket::AddAnswer(std::string_view owner, uint16_t type, int32_t ttl, uint32_t value,
                              std::string_view target, uint16_t rrClass) {
  const bool nameData = type == kTypeNs || type == kTypeCname || type == kTypePtr;
  if (type != kTypeA && type != kTypeMx && !nameData) return false;

  // The fixed part and the data, built aside: a record that does not fit
  // leaves the message as it was.
  uint8_t body[10 + 2 + kMaxNameText + 1];
  Put16(body, type);
  Put16(body + 2, rrClass);
  Put32(body + 4, static_cast<uint32_t>(ttl));
  int dataLength = 0;
  int nameAt = -1;
  if (type == kTypeA) {
    // The address is already in network order, so its bytes are copied as they lie; Put16 or Put32
    // would swap them on a little-endian machine.
    std::memcpy(body + 10, &value, 4);
    dataLength = 4;
  } else {
    std::vector<uint8_t> targetLabels;
    if (!NameToLabels(target, targetLabels)) return false;
    const int preference = type == kTypeMx ? 2 : 0;
    if (preference) Put16(body + 10, static_cast<uint16_t>(value));
    // Pointers are offsets into the whole message, so they stay right when Append copies the body
    // into place. The target can point only to names of earlier records or the question, not to
    // its own owner. With "example." as question, an MX target "mail.example." takes 5 + 2 bytes,
    // giving a dataLength of 9.
    dataLength = preference + CompressName(targetLabels, body + 10 + preference);
    if (type != kTypeCname) nameAt = 10 + preference;
  }
  // Filled in last, because the length is known only after compression.
  Put16(body + 8, static_cast<uint16_t>(dataLength));
  return Append(owner, body, 10 + dataLength, nameAt);
}

bool TOrgDnsPacket::AddRecord(std::string_view owner, uint16_t type, int32_t ttl,
                              const uint8_t* data, int length, uint16_t rrClass, int section) {
  if (length < 0 || length > kMaxMessage - kHeaderSize - 10) return false;
  std::vector<uint8_t> body(size_t(10 + length));
  Put16(body.data(), type);
  Put16(body.data() + 2, rrClass);
  Put32(body.data() + 4, static_cast<uint32_t>(ttl));
  Put16(body.data() + 8, static_cast<uint16_t>(length));
  if (length > 0) std::memcpy(body.data() + 10, data, length);
  // The -1 keeps the data from being remembered as a name: its bytes are not interpreted here.
  return Append(owner, body.data(), int(body.size()), -1, section);
}

void TOrgDnsPacket::Truncate() {
  Length = questionEnd_;
  SetCount(6, 0);
  SetCount(8, 0);
  Message[2] |= 0x02;
  // Names in the dropped records must be forgotten, or later ones could point past the new Length;
  // the question's name still lies in front of it.
  NameSpotCount = std::min(NameSpotCount, 1);
}

bool TOrgDnsPacket::AddOpt(uint16_t payload) {
  // Tests against the full capacity instead of Room(), so that Reserve(kOptLength) before the
  // answers keeps a place for this record.
  if (Length + kOptLength > int(Message.size())) return false;
  uint8_t* p = &Message[Length];
  p[0] = 0;  // the root
  Put16(p + 1, kTypeOpt);
  Put16(p + 3, payload);
  Put32(p + 5, 0);  // extended RCODE 0, version 0, no flags
  Put16(p + 9, 0);
  Length += kOptLength;
  SetCount(10, static_cast<uint16_t>(Get16(&Message[10]) + 1));
  return true;
}

int TOrgDnsPacket::CopyTo(uint8_t* dest) const {
  std::memcpy(dest, Message.data(), Length);
  return Length;
}

// Whether the suffix of `labels` that starts at `from` spells the same name
// as the stored one at `spot`, label by label, ending where it ends.
bool TOrgDnsPacket::SuffixMatches(const std::vector<uint8_t>& labels, size_t from, int spot) const {
  size_t t = from;
  int s = spot;
  int jumps = 0;
  for (;;) {
    if (!Inside(s, Length)) return false;
    uint8_t b = Message[s];
    if ((b & kPointerMark) == kPointerMark) {
      // The jump limit also ends a walk through pointers that form a loop.
      if (s + 1 >= Length || ++jumps > kMaxPointerJumps) return false;
      s = Get16(&Message[s]) & 0x3FFF;
      continue;
    }
    // Length bytes must be equal, so both sides advance in step and `t` can't pass the zero byte
    // that ends `labels`.
    if (b != labels[t]) return false;
    if (b == 0) return true;
    if (s + 1 + b > Length) return false;
    for (int i = 1; i <= b; ++i) {
      if (Lower(Message[s + i]) != Lower(labels[t + i])) return false;
    }
    s += b + 1;
    t += b + 1;
  }
}

int TOrgDnsPacket::CompressName(const std::vector<uint8_t>& labels, uint8_t* out) const {
  // Starts with the name remembered last and takes the first match found; within one stored name,
  // the longer suffixes come first.
  for (int i = NameSpotCount - 1; i >= 0; --i) {
    // Suffix starts of the stored name; a pointer is one last start.
    for (int s = NameSpots[i]; Inside(s, Length) && Message[s] != 0;) {
      const uint8_t b = Message[s];
      // Suffixes of the new name, longest first; the root alone is never tried.
      for (size_t t = 0; t < labels.size() && labels[t] != 0; t += labels[t] + 1) {
        if (SuffixMatches(labels, t, s)) {
          std::memcpy(out, labels.data(), t);
          Put16(out + t, static_cast<uint16_t>(0xC000 | s));
          return static_cast<int>(t) + 2;
        }
      }
      // Behind a pointer the stored name has no more bytes of its own, and stepping on would take
      // the pointer's byte for a length.
      if ((b & kPointerMark) == kPointerMark) break;
      s += b + 1;
    }
  }
  // Nothing matched, or the name is the root: the labels go out whole, zero byte included.
  std::memcpy(out, labels.data(), labels.size());
  return static_cast<int>(labels.size());
}

}  // namespace pelmar
