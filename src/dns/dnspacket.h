// DNS messages in their wire format: `TDnsPacket` parses a received message
// (answers for the resolver, queries for the server), `TOrgDnsPacket` builds
// a response, and the name conversions between text form ("mail.example.",
// the root is ".") and label form (length-prefixed labels, zero byte last).
//
//   TDnsPacket(message, length): parses at once; `Complete` tells whether
//     every section was walked. Whatever could be read stays in the packet.
//   TOrgDnsPacket::SetHeader(TDnsHeader) / AddQuestion / AddAnswer / AddRecord / AddOpt:
//     build a response in a buffer of a fixed capacity (kMessageSize unless
//     given); each returns false (and leaves the message unchanged) when the
//     name can't be encoded, the type is not one it takes, or the record
//     would not fit.
//   ReadName(message, length, position, out): the name at `position` with
//     compression; the position after it, or -1 when it leaves the message,
//     follows more than kMaxPointerJumps pointers or has more than
//     kMaxNameText bytes of label text.
//   NameToLabels / LabelsToName: text form to label form and back.
//   TypeName(type): "A", "MX", ... or "" for a type without a name.
//
// Nothing here reads outside the message it was given or writes past the
// builder's buffer or its kMaxNameSpots remembered names.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

// Record types and the one class that occurs.
enum : uint16_t {
  kTypeA = 1,
  kTypeNs = 2,
  kTypeCname = 5,
  kTypeSoa = 6,
  kTypeMb = 7,
  kTypeMg = 8,
  kTypeMr = 9,
  kTypeNull = 10,
  kTypeWks = 11,
  kTypePtr = 12,
  kTypeHinfo = 13,
  kTypeMinfo = 14,
  kTypeMx = 15,
  kTypeTxt = 16,
  kTypeAaaa = 28,
  kTypeSrv = 33,
  kTypeDname = 39,
  kTypeOpt = 41,  // EDNS(0): the class is the sender's UDP payload size
  kTypeDs = 43,
  kTypeRrsig = 46,
  kTypeNsec = 47,
  kTypeDnskey = 48,
  kTypeNsec3 = 50,
  kTypeNsec3Param = 51,
  kTypeTlsa = 52,
  kTypeAny = 255,
};
constexpr uint16_t kClassIn = 1;

// Response codes of a message header (RFC 1035 4.1.1).
enum : int {
  kRcodeFormatError = 1,
  kRcodeServerFailure = 2,
  kRcodeNameError = 3,
  kRcodeNotImplemented = 4,
  kRcodeRefused = 5,
};

// Sections of a message, as `TRR::Section` holds them.
enum : int { kSectionAnswer = 0, kSectionAuthority = 1, kSectionAdditional = 2 };

// The UDP payload size this system offers and accepts in EDNS(0): a
// datagram of that size fits every path's MTU unfragmented.
constexpr int kEdnsPayload = 1232;

// Most bytes of label text a name may decode to.
constexpr int kMaxNameText = 32766;
// Longest label the builder writes: a length byte of 192 or more would be
// read back as a compression pointer.
constexpr int kMaxLabelLength = 191;
// Most compression pointers followed while reading one name.
constexpr int kMaxPointerJumps = 128;

// Whether records of this type hold a single name as their data
// (NS, CNAME, MB, MG, MR, PTR).
bool IsNameType(uint16_t type);

// What validation made of a record: Unchecked (not validated: glue,
// referrals, validation off), Bogus (its proof failed), Insecure (in a zone
// that provably has no signatures), Secure (its signature traced to a trust
// anchor). Higher is better.
enum class TDnsSecurity : uint8_t { Unchecked = 0, Bogus = 1, Insecure = 2, Secure = 3 };

// A question: owner name in text form, type and class.
struct TQD {
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
};

// A resource record, the layout shared by messages and the cache. Names in
// `Data` are in label form without the closing zero byte; MX data is the
// 2-byte preference (network order) followed by the exchange name. SOA data
// is its two names, uncompressed and each with its zero byte, and the five
// numbers; every other type's data is as received.
struct TRR {
  TRR() = default;
  TRR(int section, std::string name, const uint8_t* data, int length, int32_t ttl, uint16_t rrClass,
      uint16_t type);

  int Section = kSectionAnswer;
  std::string Name;
  uint16_t Type = 0;
  uint16_t Class = 0;
  int32_t Ttl = 0;
  uint16_t DataLength = 0;  // == Data.size()
  TDnsSecurity Security = TDnsSecurity::Unchecked;
  std::vector<uint8_t> Data;
};

class TDnsPacket {
 public:
  // No count of its own bounds the records: each takes at least 11 bytes, so
  // a message of at most 64 KiB holds no more than about 6,000.
  TDnsPacket(const uint8_t* message, int length);
  TDnsPacket(const char* message, int length)
      : TDnsPacket(reinterpret_cast<const uint8_t*>(message), length) {}
  // Reads the header and the question only (what a server needs of a
  // query, however many records a sender packs behind it); `Complete` then
  // tells whether the question was read.
  static TDnsPacket QuestionOf(const uint8_t* message, int length);

  // False when the message had no question.
  bool GetQuestion(std::string& name, uint16_t& type, uint16_t& rrClass) const;

  // The records of one section (kSectionAnswer ...).
  const std::vector<TRR>& Records(int section) const;

  std::unique_ptr<TQD> Question;
  int QuestionCount = 0;
  bool Complete = false;
  uint16_t Id = 0;
  uint16_t QdCount = 0;
  uint8_t Qr = 0;
  uint8_t Opcode = 0;
  uint8_t Tc = 0;
  uint8_t Rd = 0;
  int Ra = 0;
  uint8_t Aa = 0;
  uint8_t Ad = 0;  // authentic data: the answer was validated (or, in a query: wanted)
  uint8_t Cd = 0;  // checking disabled
  int Rcode = 0;
  uint16_t AnCount = 0;  // counts as the header gives them
  uint16_t NsCount = 0;
  uint16_t ArCount = 0;
  // UDP payload size of the EDNS(0) record a query carries right after its
  // question (read by QuestionOf); 0 without one.
  uint16_t EdnsPayload = 0;
  bool EdnsDo = false;      // its DO flag: DNSSEC records wanted
  std::vector<TRR> Answer;  // the records parsed
  std::vector<TRR> Authority;
  std::vector<TRR> Additional;

 private:
  TDnsPacket() = default;
  void Parse(const uint8_t* message, int length, bool questionOnly);
  // Reads the records of one section; false stops the whole parse.
  bool ParseSection(const uint8_t* message, int length, int section, int count, int& position);
  void ReadEdns(const uint8_t* message, int length, int position);
};

// The header of a message as a response is built with it; the opcode and
// the response code keep their low four bits.
struct TDnsHeader {
  uint16_t Id = 0;
  bool Qr = false;  // a response
  uint8_t Opcode = 0;
  bool Aa = false;  // authoritative answer
  bool Tc = false;  // truncated
  bool Rd = false;  // recursion desired
  bool Ra = false;  // recursion available
  bool Ad = false;  // authentic data: every record of the answer was validated
  uint8_t Rcode = 0;
};

class TOrgDnsPacket {
 public:
  static constexpr int kMessageSize = 1600;
  static constexpr int kMaxMessage = 65535;  // what a TCP length prefix can carry
  static constexpr int kMaxNameSpots = 30;
  static constexpr int kOptLength = 11;

  // `capacity` (at most kMaxMessage) bounds the whole message.
  explicit TOrgDnsPacket(int capacity = kMessageSize);

  // The 12-byte header with all counts 0; Length becomes 12 and no name is
  // remembered.
  void SetHeader(const TDnsHeader& header);
  // The one question, uncompressed, right after the header.
  bool AddQuestion(std::string_view name, uint16_t type, uint16_t rrClass);
  // One answer record. `value` is the address (network order) for A and the
  // preference for MX; `target` the name for NS, CNAME, PTR and MX.
  bool AddAnswer(std::string_view owner, uint16_t type, int32_t ttl, uint32_t value,
                 std::string_view target, uint16_t rrClass);
  // One record whose data goes out as it is (AAAA, TXT), in the answer
  // section unless `section` says another; the sections must come in order.
  bool AddRecord(std::string_view owner, uint16_t type, int32_t ttl, const uint8_t* data,
                 int length, uint16_t rrClass, int section = kSectionAnswer);
  // Keeps the last `bytes` of the capacity free for what follows the answers.
  void Reserve(int bytes) { reserved_ = bytes; }
  // Drops every answer and sets TC: for a response that could not take them all.
  void Truncate();
  // The EDNS(0) record (ARCOUNT 1) announcing `payload`; it may use the
  // reserved room.
  bool AddOpt(uint16_t payload);
  // Copies the message to `dest` (at least Length bytes); returns Length.
  int CopyTo(uint8_t* dest) const;

  // Writes `labels` (label form with its zero byte) to `out` (room for
  // labels.size() bytes), its longest suffix already in the message
  // replaced by a pointer; returns the bytes written.
  int CompressName(const std::vector<uint8_t>& labels, uint8_t* out) const;

  std::vector<uint8_t> Message;  // capacity bytes, zeroed at creation
  int Length = 0;
  std::array<int, kMaxNameSpots> NameSpots{};
  int NameSpotCount = 0;

 private:
  void RememberName(int position);
  bool SuffixMatches(const std::vector<uint8_t>& labels, size_t from, int spot) const;
  void SetCount(int offset, uint16_t count);
  // Appends a record of `owner` whose fixed part and data are `body`.
  bool Append(std::string_view owner, const uint8_t* body, int bodyLength, int nameAt,
              int section = kSectionAnswer);
  int Room() const { return int(Message.size()) - reserved_; }

  int reserved_ = 0;
  int questionEnd_ = 0;
};

// The position just after the name at `position`, or -1 (see above). `out`
// gets the name in text form ("." for the root).
int ReadName(const uint8_t* message, int length, int position, std::string& out,
             int limit = kMaxNameText);

// Label form of a text name, zero byte included. Each piece between dots is
// one label; an empty piece ends the name, so "." is the root and a name
// without a final dot gives the same labels. False when a piece is longer
// than kMaxLabelLength or the result longer than kMaxNameText.
bool NameToLabels(std::string_view text, std::vector<uint8_t>& out);
// Text form of `length` bytes of label form (which need not end in a zero
// byte); "." when they hold no label.
std::string LabelsToName(const uint8_t* labels, int length);

std::string TypeName(int type);

}  // namespace pelmar
