// The DKIM key files. See dkimkeys.h.
#include "mailauth/dkimkeys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "foundation/asciicase.h"

namespace pelmar {

namespace {

// Keeps the DKIM signing keys in memory and on disk and uses them to sign outgoing messages.
// TDkimKeys::Load reads the key folder into a sorted list, and For picks from that list the keys
// for one domain. MakeKey writes a new key file but leaves a loaded list as it is, so Load has to
// run again before the key is used for signing. SignMessage ties the parts together: it hashes the
// message through TOutgoingMessage, finds keys by the From domain and adds one signature field per
// key.
constexpr const char* kExtension = ".pem";
// A header longer than this is not signed.
constexpr size_t kMaxHeader = 1 << 20;
constexpr size_t kReadBlock = 64 * 1024;

}  // namespace

// MakeKey joins these names into a file path, so refusing '/', outer dots and ".." keeps that path
// inside the key folder.
bool ValidDkimName(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.' ||
      text.find("..") != std::string::npos)
    return false;
  for (char c : text)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
      return false;
  return true;
}

void TDkimKeys::Load(const std::string& dataDir, std::vector<std::string>& problems) {
  namespace fs = std::filesystem;
  keys_.clear();
  // With the error code a missing key folder gives an empty loop instead of an exception.
  std::error_code ec;
  for (const fs::directory_entry& domain : fs::directory_iterator(Folder(dataDir), ec)) {
    if (!domain.is_directory(ec)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(domain.path(), ec)) {
      const std::string path = file.path().string();
      if (file.path().extension() != kExtension || !file.is_regular_file(ec)) continue;
      struct stat st {};
      // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600
      // leaves 0.
      if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) != 0) {
        problems.push_back(path + " can be read by others: not used");
        continue;
      }
      std::string error;
      std::unique_ptr<TDkimPrivateKey> key = TDkimPrivateKey::Load(path, error);
      if (!key) {
        problems.push_back(path + " " + error);
        continue;
      }
      // The domain is lowered because For compares lowered names; stem() drops only the last
      // extension, so "a.b.pem" gives selector "a.b".
      keys_.push_back({AsciiLower(domain.path().filename().string()), file.path().stem().string(),
                       std::move(key)});
    }
  }
  // For depends on this order, since it takes the last match of each type.
  std::sort(keys_.begin(), keys_.end(), [](const TDkimSigningKey& a, const TDkimSigningKey& b) {
    return a.Domain != b.Domain ? a.Domain < b.Domain : a.Selector < b.Selector;
  });
}

std::vector<TDkimSigningKey> TDkimKeys::For(const std::string& domain) const {
  const std::string wanted = AsciiLower(domain);
  const TDkimSigningKey* rsa = nullptr;
  const TDkimSigningKey* ed25519 = nullptr;
  // Later matches replace earlier ones, so of RSA selectors "s1" and "s2" the second signs. The
  // order is by text: "s10" sorts before "s2".
  for (const TDkimSigningKey& key : keys_) {
    if (key.Domain != wanted) continue;
    (key.Key->Type() == TDkimKeyType::kRsa ? rsa : ed25519) = &key;
  }
  std::vector<TDkimSigningKey> out;
  if (rsa) out.push_back(*rsa);
  if (ed25519) out.push_back(*ed25519);
  return out;
}

std::unique_ptr<TDkimSigningKey> MakeKey(const std::string& dataDir, const std::string& domain,
                                         const std::string& selector, TDkimKeyType type,
                                         std::string& error) {
  if (!ValidDkimName(domain) || !ValidDkimName(selector)) {
    error = "a domain or selector of letters, digits, '-', '_' and inner dots is needed";
    return nullptr;
  }
  const std::string folder = TDkimKeys::Folder(dataDir) + AsciiLower(domain);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  ::chmod(TDkimKeys::Folder(dataDir).c_str(), 0700);
  const std::string path = folder + "/" + selector + kExtension;
  // Replacing the file would lose a private key whose public half may already be published.
  if (std::filesystem::exists(path, ec)) {
    error = path + " exists already";
    return nullptr;
  }
  std::shared_ptr<TDkimPrivateKey> key = TDkimPrivateKey::Generate(type);
  if (!key || !key->Save(path)) {
    error = path + " could not be written";
    return nullptr;
  }
  return std::make_unique<TDkimSigningKey>(TDkimSigningKey{AsciiLower(domain), selector, key});
}

std::string KeyRecord(const TDkimSigningKey& key) {
  const bool ed25519 = key.Key->Type() == TDkimKeyType::kEd25519;
  return std::string("v=DKIM1; k=") + (ed25519 ? "ed25519" : "rsa") + "; p=" + key.Key->PublicKey();
}

bool TOutgoingMessage::Load(const std::string& lines, const std::string& source) {
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  Text = lines;
  std::string block(kReadBlock, '\0');
  bool ok = true;
  // The header is read whole (it is short); the body goes through the hash.
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) ok = false;
    if (got <= 0) break;
    Text.append(block.data(), static_cast<size_t>(got));
    // The whole text is searched each time because the empty line can straddle two reads.
    if (Text.find("\r\n\r\n") != std::string::npos || Text.size() > kMaxHeader) break;
  }
  const THeaderSplit split = SplitHeader(Text);
  Fields = split.Fields;
  if (!ok || !split.Complete) {
    ::close(fd);
    return false;
  }
  TDkimBodyHash body;
  // The last block read may already hold the start of the body, which has to be hashed before the
  // rest of the file.
  body.Feed(std::string_view(Text).substr(split.BodyOffset));
  for (;;) {
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0) ok = false;
    if (got <= 0) break;
    body.Feed(std::string_view(block.data(), static_cast<size_t>(got)));
  }
  ::close(fd);
  BodyHash = body.Finish();
  return ok;
}

std::string SignMessage(const TDkimKeys& keys, const std::string& lines, const std::string& source,
                        std::time_t now) {
  TOutgoingMessage message;
  if (!message.Load(lines, source)) return {};
  std::vector<TDkimSigningKey> signers;
  // Only the first From field decides the domain.
  for (const TRawField& field : message.Fields)
    if (SameAscii(field.Name, "From")) {
      signers = keys.For(AddressDomain(FieldValue(field)));
      break;
    }
  std::string fields;
  for (const TDkimSigningKey& key : signers)
    fields += DkimSignatureField(message.Fields, message.BodyHash, key, now);
  return fields;
}

}  // namespace pelmar
