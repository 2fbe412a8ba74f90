// The resolver of the checks. See checkresolver.h.
#include "admin/checkresolver.h"

#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "dns/dns.h"

namespace pelmar {

namespace {

bool IsKey(const std::string& line, const char* key) {
  return strncasecmp(line.c_str(), key, std::char_traits<char>::length(key)) == 0;
}

// dns.conf without what would make the check answer or forward, in a file
// of its own outside the data directory.
std::string QuietDnsConf(const std::string& dataDir, bool fromRoot) {
  std::string path = (std::filesystem::temp_directory_path() / "pelmar-check-XXXXXX").string();
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  std::ifstream in(dataDir + "dns.conf");
  std::ofstream out(path);
  std::string line;
  while (std::getline(in, line)) {
    if (IsKey(line, "BindAddr") || (fromRoot && IsKey(line, "ClientMode"))) continue;
    out << line << "\n";
  }
  return path;
}

}  // namespace

TCheckResolver::TCheckResolver(const std::string& dataDir, bool fromRoot)
    : log_(&life_, nullptr, TLog::kScreenLimit, false), conf_(QuietDnsConf(dataDir, fromRoot)) {
  if (!conf_.empty()) dns_ = std::make_unique<TDns>(&life_, &log_, &registry_, conf_, dataDir);
}

TCheckResolver::~TCheckResolver() {
  life_.Stop();
  dns_.reset();
  if (!conf_.empty()) std::remove(conf_.c_str());
}

}  // namespace pelmar
