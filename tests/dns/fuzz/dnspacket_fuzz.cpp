// libFuzzer target for the message parser and the response builder: any
// input is parsed; its question and records are then built into a response,
// which must parse back complete with the same answers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dns/dnsresolver.h"
#include "dns/dnspacket.h"

namespace {

using pelmar::TDnsPacket;
using pelmar::TOrgDnsPacket;
using pelmar::TRR;

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// The name as the builder writes it and a reader decodes it again.
std::string Canonical(const std::string& text) {
  std::vector<uint8_t> labels;
  if (!pelmar::NameToLabels(text, labels)) return "";
  return Lower(pelmar::LabelsToName(labels.data(), static_cast<int>(labels.size()) - 1));
}

void CheckRecords(const TDnsPacket& packet, size_t size) {
  for (int section = 0; section < 3; ++section) {
    const std::vector<TRR>& records = packet.Records(section);
    // Each record takes at least 11 bytes of the message.
    Check(records.size() * 11 <= size);
    for (const TRR& rr : records) {
      Check(rr.DataLength == rr.Data.size());
      Check(!rr.Name.empty() && rr.Name.back() == '.');
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so any read past the end is caught.
  std::vector<uint8_t> message(data, data + size);
  TDnsPacket packet(message.data(), static_cast<int>(message.size()));
  CheckRecords(packet, size);

  std::string name;
  uint16_t type = 0;
  uint16_t rrClass = 0;
  const TDnsPacket questionOnly = TDnsPacket::QuestionOf(message.data(), static_cast<int>(size));
  Check(questionOnly.Answer.empty() && questionOnly.Authority.empty() &&
        questionOnly.Additional.empty());
  if (!packet.GetQuestion(name, type, rrClass)) {
    Check(!questionOnly.Question);
    return 0;
  }
  Check(questionOnly.Complete && questionOnly.Question->Name == name &&
        questionOnly.Question->Type == type && questionOnly.Question->Class == rrClass);

  TOrgDnsPacket response;
  response.SetHeader({.Id = packet.Id,
                      .Qr = true,
                      .Opcode = packet.Opcode,
                      .Rd = packet.Rd != 0,
                      .Ra = packet.Ra != 0,
                      .Rcode = static_cast<uint8_t>(packet.Rcode)});
  if (!response.AddQuestion(name, type, rrClass)) return 0;
  std::vector<std::string> owners;
  for (int section = 0; section < 3; ++section) {
    for (const TRR& rr : packet.Records(section)) {
      // The server answers at most as many records as a lookup returns.
      if (owners.size() == static_cast<size_t>(pelmar::TResolver::kMaxResults)) break;
      uint32_t value = 0;
      std::string target;
      if (rr.Type == pelmar::kTypeA) {
        if (rr.DataLength != 4) continue;
        std::memcpy(&value, rr.Data.data(), 4);
      } else if (rr.Type == pelmar::kTypeMx) {
        if (rr.DataLength < 2) continue;
        value = static_cast<uint32_t>(rr.Data[0] << 8 | rr.Data[1]);
        target = pelmar::LabelsToName(rr.Data.data() + 2, rr.DataLength - 2);
      } else {
        target = pelmar::LabelsToName(rr.Data.data(), rr.DataLength);
      }
      if (response.AddAnswer(rr.Name, rr.Type, rr.Ttl, value, target, rr.Class)) {
        owners.push_back(rr.Name);
      }
      Check(response.Length <= TOrgDnsPacket::kMessageSize);
      Check(response.NameSpotCount <= TOrgDnsPacket::kMaxNameSpots);
    }
  }

  std::vector<uint8_t> built(response.Length);
  Check(response.CopyTo(built.data()) == response.Length);
  TDnsPacket back(built.data(), static_cast<int>(built.size()));
  Check(back.Complete);
  Check(back.Question && Lower(back.Question->Name) == Canonical(name));
  Check(back.Answer.size() == owners.size());
  for (size_t i = 0; i < owners.size(); ++i) {
    Check(Lower(back.Answer[i].Name) == Canonical(owners[i]));
  }
  return 0;
}
