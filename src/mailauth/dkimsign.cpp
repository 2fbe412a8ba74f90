// DKIM signing. See dkimsign.h.
#include "mailauth/dkimsign.h"

#include "foundation/asciicase.h"
#include "foundation/base64.h"
#include "foundation/format.h"
#include "mailauth/dkimverify.h"

namespace pelmar {

namespace {

// Lines of a signature field are folded before this many characters.
constexpr size_t kFoldAt = 76;

// Appends `piece` to the field, folding before it when the line would grow too long.
void Append(std::string& field, size_t& lineStart, const std::string& piece) {
  // The width counts from lineStart, which after a fold points at the tab, so the tab takes one
  // column of the new line.
  if (field.size() - lineStart + piece.size() > kFoldAt) {
    field += "\r\n\t";
    lineStart = field.size() - 1;
  } else if (!field.empty() && field.back() != ' ' && field.back() != '\t') {
    field += ' ';
  }
  field += piece;
}

}  // namespace

const std::vector<std::string> kSignedFields = {
    "From",       "To",           "Cc",           "Subject",
    "Date",       "Message-ID",   "Reply-To",     "In-Reply-To",
    "References", "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};

// The callback captures this, so the object has to stay where it was built.
TDkimBodyHash::TDkimBodyHash()
    : hash_(TDkimHash::kSha256),
      canon_(TCanon::kRelaxed, [this](std::string_view piece) { hash_.Add(piece); }) {}

std::string TDkimBodyHash::Finish() {
  // The canonicaliser ends first, so that text it still hands over reaches the hash before the
  // digest is taken.
  canon_.Finish();
  return hash_.Finish();
}

std::string DkimSignatureField(const std::vector<TRawField>& fields, std::string_view bodyHash,
                               const TDkimSigningKey& key, std::time_t now, int arcInstance) {
  std::vector<std::string> names;
  for (const std::string& name : kSignedFields) {
    // A header with one From and two To fields gives h=from:from:to:to; and a listed field that is
    // absent gets no entry.
    for (const TRawField& field : fields)
      if (SameAscii(field.Name, name)) names.push_back(AsciiLower(name));
    if (name == "From") names.push_back("from");
  }
  const bool ed25519 = key.Key->Type() == TDkimKeyType::kEd25519;
  std::string field = arcInstance > 0 ? "ARC-Message-Signature:" : "DKIM-Signature:";
  size_t lineStart = 0;
  for (const std::string& tag :
       {arcInstance > 0 ? Format("i=%d;", arcInstance) : std::string("v=1;"),
        std::string(ed25519 ? "a=ed25519-sha256;" : "a=rsa-sha256;"),
        std::string("c=relaxed/relaxed;"), "d=" + key.Domain + ";", "s=" + key.Selector + ";",
        Format("t=%lld;", static_cast<long long>(now))})
    Append(field, lineStart, tag);
  std::string h = "h=";
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string piece = names[i] + (i + 1 < names.size() ? ":" : ";");
    // Names are gathered into pieces of at most 74 characters, so each fits on a line behind its
    // tab; folds fall between names, after a colon.
    if (h.size() + piece.size() > kFoldAt - 2) {
      Append(field, lineStart, h);
      h.clear();
    }
    h += piece;
  }
  Append(field, lineStart, h);
  Append(field, lineStart, "bh=" + Base64Encode(bodyHash) + ";");
  Append(field, lineStart, "b=");
  // Signed while the field still ends in an empty b=, the form a verifier restores by removing the
  // value.
  const std::string data = SignedHeaderData(fields, names, field, TCanon::kRelaxed);
  std::string signature;
  if (!key.Key->Sign(data, signature)) return {};
  const std::string value = Base64Encode(signature);
  for (size_t at = 0; at < value.size();) {
    // If b= ends at column 52, 24 characters fit there; the 88 of an Ed25519 signature then leave
    // 64 for the next line, which has room for 75.
    size_t room = kFoldAt > field.size() - lineStart ? kFoldAt - (field.size() - lineStart) : 0;
    if (room < 8) {
      field += "\r\n\t";
      lineStart = field.size() - 1;
      room = kFoldAt - 1;
    }
    field += value.substr(at, room);
    at += room;
  }
  return field + "\r\n";
}

}  // namespace pelmar
