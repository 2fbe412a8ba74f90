// The words of the mail filter protocol (version 6) as the mail server
// speaks them: command and reply codes, the bits of the option
// negotiation, and the framing of packets.
//
// A packet is a 4-byte length (network order, counting the code byte and
// the data), one code byte and the data; texts in the data end in a NUL.
//
//   Packet(code, data): the bytes of one packet.
//   NulTexts(texts): the texts, each followed by a NUL.
//   SplitNul(data): the NUL-ended texts of a packet's data (a last text
//     without its NUL counts too).
//   TPacketReader: cuts a byte stream into packets. Feed(bytes) appends
//     what was received; Next(packet) takes one whole packet out; Broken()
//     is true once a length was 0 or over kMaxPacket, after which nothing
//     more comes out (the stream can't be trusted any further).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar {

enum class TMilterCommand : char {
  kAbort = 'A',
  kBody = 'B',
  kConnect = 'C',
  kMacro = 'D',
  kEndOfBody = 'E',
  kHelo = 'H',
  kHeader = 'L',
  kMail = 'M',
  kEndOfHeader = 'N',
  kOptions = 'O',
  kQuit = 'Q',
  kRcpt = 'R',
  kData = 'T',
};

enum class TMilterReply : char {
  kAddRcpt = '+',
  kDeleteRcpt = '-',
  kAddRcptWithArgs = '2',
  kShutdown = '4',
  kAccept = 'a',
  kReplaceBody = 'b',
  kContinue = 'c',
  kDiscard = 'd',
  kChangeFrom = 'e',
  kConnectionFail = 'f',
  kAddHeader = 'h',
  kInsertHeader = 'i',
  kSetSymbolList = 'l',
  kChangeHeader = 'm',
  kProgress = 'p',
  kQuarantine = 'q',
  kReject = 'r',
  kSkip = 's',
  kTempfail = 't',
  kReplyCode = 'y',
  kOptions = 'O',
};

namespace milter {

constexpr uint32_t kVersion = 6;

// What a filter may do to a message (the actions of the negotiation).
enum : uint32_t {
  kAddHeaders = 0x01,
  kChangeBody = 0x02,
  kAddRcpts = 0x04,
  kDeleteRcpts = 0x08,
  kChangeHeaders = 0x10,
  kQuarantine = 0x20,
  kChangeFrom = 0x40,
  kAddRcptsWithArgs = 0x80,
  kSetSymbolList = 0x100,
  kAllActions = 0x1ff,
};

// The steps a filter leaves out, or answers without a reply.
enum : uint32_t {
  kNoConnect = 0x01,
  kNoHelo = 0x02,
  kNoMail = 0x04,
  kNoRcpt = 0x08,
  kNoBody = 0x10,
  kNoHeaders = 0x20,
  kNoEndOfHeader = 0x40,
  kNoHeaderReply = 0x80,
  kNoUnknown = 0x100,
  kNoData = 0x200,
  kSkipKnown = 0x400,      // the server takes "skip" after a body chunk
  kRejectedRcpts = 0x800,  // rejected recipients are sent too (not offered)
  kNoConnectReply = 0x1000,
  kNoHeloReply = 0x2000,
  kNoMailReply = 0x4000,
  kNoRcptReply = 0x8000,
  kNoDataReply = 0x10000,
  kNoUnknownReply = 0x20000,
  kNoEndOfHeaderReply = 0x40000,
  kNoBodyReply = 0x80000,
  kLeadingSpace = 0x100000,  // header values keep the blank after the colon
};
// Everything this server can do without: all but the rejected recipients.
constexpr uint32_t kOfferedSteps = 0x1fffff & ~uint32_t{kRejectedRcpts};

// The stages a filter may ask macros for (the order of the symbol lists).
enum class TStage : int {
  kConnect = 0,
  kHelo = 1,
  kMail = 2,
  kRcpt = 3,
  kData = 4,
  kEndOfMessage = 5,
  kEndOfHeader = 6,
};
constexpr int kStages = 7;

// Body data goes in pieces of at most this size.
constexpr size_t kChunk = 65535;
// Longest packet taken from a filter: a body replacement comes in pieces.
constexpr uint32_t kMaxPacket = 4u << 20;

struct TPacket {
  char Code = 0;
  std::string Data;
};

std::string Packet(char code, std::string_view data);
std::string NulTexts(const std::vector<std::string_view>& texts);
std::vector<std::string> SplitNul(std::string_view data);
// Network-order numbers inside a packet's data.
void PutNumber(std::string& out, uint32_t value);
uint32_t GetNumber(std::string_view data, size_t at);

class TPacketReader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  bool Next(TPacket& packet);
  bool Broken() const { return broken_; }

 private:
  std::string buffer_;
  bool broken_ = false;
};

}  // namespace milter
}  // namespace pelmar
