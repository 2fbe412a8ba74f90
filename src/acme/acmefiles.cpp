// Writing the ACME client's files.
#include "acme/acmefiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "acme/acmekey.h"
#include "foundation/file.h"

namespace pelmar {

namespace {

namespace fs = std::filesystem;

// Keeps the account key and the certificate pairs on disk so that a crash part way leaves the
// earlier state usable. WriteFileSynced replaces one file by a rename; both entry points build on
// it and sync the folders afterwards, so that the new names last too. Installing a certificate
// fills a folder of its own under live/, then turns the link to it, and last deletes old folders.
// That order matters: the link must not name a pair that is not yet on disk.
constexpr size_t kKeeps = 2;
constexpr size_t kMaxKeyFile = 64 * 1024;

std::string Folder(const TMailOption& o) { return o.DataDir + "acme/"; }

// Takes a folder as well as a file: syncing a folder makes the names created or renamed in it
// survive a power loss.
bool SyncPath(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

bool MakeFolder(const std::string& path, std::string& error) {
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  error = path + ": " + strerror(errno);
  return false;
}

// Written to a new name, synced and renamed over `path`.
bool WriteFileSynced(const std::string& path, const std::string& text, mode_t mode,
                     std::string& error) {
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  // The mode given to open is cut by the umask and has no effect on a .new file left from before,
  // so fchmod sets it: under umask 077 a 0640 certificate would otherwise come out as 0600.
  bool written =
      fd >= 0 && fchmod(fd, mode) == 0 && WriteAll(fd, text.data(), text.size()) && fsync(fd) == 0;
  // close stands first in the condition so that it runs after a failed write too; the other way
  // round the descriptor would leak.
  if (fd >= 0) written = close(fd) == 0 && written;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  error = path + ": " + strerror(errno);
  unlink(temporary.c_str());
  return false;
}

std::string ReadSmall(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  char block[4096];
  while (text.size() <= kMaxKeyFile && file.read(block, sizeof block), file.gcount() > 0)
    text.append(block, static_cast<size_t>(file.gcount()));
  return text;
}

void RemoveOld(const std::string& live) {
  std::vector<std::string> folders;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(live, error))
    if (entry.is_directory(error)) folders.push_back(entry.path().string());
  std::sort(folders.begin(), folders.end());
  // Millisecond counts of equal length sort as text the way they do as numbers: of 1700000000000,
  // 1710000000000 and 1720000000000 the first goes.
  while (folders.size() > kKeeps) {
    fs::remove_all(folders.front(), error);
    folders.erase(folders.begin());
  }
}

}  // namespace

std::unique_ptr<TAcmeKey> LoadAccountKey(const TMailOption& options, TAcmeKeyType type,
                                         std::string& error) {
  const std::string path = AcmeAccountKeyFile(options);
  std::error_code missing;
  if (fs::exists(path, missing)) {
    // An existing file wins over `type`. One that holds no usable key is reported and left alone,
    // since a new key would mean another account at the CA.
    std::unique_ptr<TAcmeKey> key = TAcmeKey::FromPem(ReadSmall(path), error);
    if (!key) error = path + ": " + error;
    return key;
  }
  std::unique_ptr<TAcmeKey> key = TAcmeKey::Generate(type);
  if (!key) {
    error = "no account key could be made";
    return nullptr;
  }
  if (!MakeFolder(Folder(options), error) || !WriteFileSynced(path, key->Pem(), 0600, error) ||
      !SyncPath(Folder(options)))
    return nullptr;
  return key;
}

bool InstallCertificate(const TMailOption& options, const std::string& chain,
                        const std::string& key, std::string& error) {
  const std::string live = Folder(options) + "live/";
  // Folders named by the time of issue sort oldest first.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::string name =
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  const std::string folder = live + name + "/";
  if (!MakeFolder(Folder(options), error) || !MakeFolder(live, error) ||
      !MakeFolder(folder, error) || !WriteFileSynced(folder + "key.pem", key, 0600, error) ||
      !WriteFileSynced(folder + "cert.pem", chain, 0640, error) || !SyncPath(folder) ||
      !SyncPath(live))
    return false;
  const std::string link = Folder(options) + "current";
  const std::string temporary = link + ".new";
  // A link left by an interrupted run would make symlink fail with EEXIST.
  unlink(temporary.c_str());
  // The target is relative to the link's own folder, so the data directory can be moved as a
  // whole.
  if (symlink(("live/" + name).c_str(), temporary.c_str()) != 0 ||
      rename(temporary.c_str(), link.c_str()) != 0) {
    error = link + ": " + strerror(errno);
    return false;
  }
  SyncPath(Folder(options));
  RemoveOld(live);
  return true;
}

}  // namespace pelmar
