// HTTPS requests through libcurl: a widely deployed, well-kept client that
// brings the parts of HTTP/1.1 and HTTP/2 a CA may use (chunked bodies,
// keep-alive, proxies) with OpenSSL's certificate checks, which a client of
// our own would have to repeat.
#include "acme/httpsclient.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace pelmar {

namespace {

constexpr long kConnectSeconds = 15;
constexpr long kRequestSeconds = 60;
constexpr size_t kHeaderBytes = 64 * 1024;
constexpr size_t kBodyBytes = 1024 * 1024;

// The state one Request shares with its curl callbacks. It lives on Request's stack and must last
// until curl_easy_perform returns. Overflow records that a callback ended the transfer itself,
// which curl's error code alone doesn't tell.
struct TTransfer {
  THttpReply* Reply;
  size_t HeaderBytes = 0;
  bool Overflow = false;
  const std::function<bool()>* Stopped;
};

std::string Trimmed(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return std::string(text);
}

// curl calls this once per header line, with text that isn't null-terminated. Returning anything
// but the full length aborts the transfer. "Retry-After: 120" is stored as "retry-after" and
// "120"; the status line and the closing blank line normally have no colon and are skipped.
// HeaderBytes isn't reset by a new status line, so interim replies count towards the bound as
// well.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  const size_t length = size * count;
  transfer->HeaderBytes += length;
  if (transfer->HeaderBytes > kHeaderBytes) {
    transfer->Overflow = true;
    return 0;
  }
  std::string_view line(data, length);
  // A new status line (after a 100 Continue) begins the fields anew.
  if (line.starts_with("HTTP/")) transfer->Reply->Headers.clear();
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string name(line.substr(0, colon));
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  transfer->Reply->Headers.emplace_back(std::move(name), Trimmed(line.substr(colon + 1)));
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<TTransfer*>(user);
  const size_t length = size * count;
  // Checked before appending, so the body never grows past the bound; exactly 1 MiB still passes.
  if (transfer->Reply->Body.size() + length > kBodyBytes) {
    transfer->Overflow = true;
    return 0;
  }
  transfer->Reply->Body.append(data, length);
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<TTransfer*>(user);
  // A nonzero result makes curl abandon the transfer, also while it is still connecting or
  // waiting.
  return (*transfer->Stopped)() ? 1 : 0;
}

// The extra CA file goes beside the default store rather than replacing it.
CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  const auto* caFile = static_cast<const std::string*>(user);
  // The store belongs to the SSL context and must not be freed here. A file that can't be loaded
  // fails the request rather than leaving its CAs out silently.
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  return X509_STORE_load_file(store, caFile->c_str()) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void GlobalInit() {
  static std::once_flag once;
  // Global initialisation should happen once in the process, however many clients are made and on
  // whichever threads.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TCurlFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct TListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Expects an IPv6 address without brackets, as HostOfUrl returns it.
bool IsAddress(const std::string& host) {
  in_addr v4;
  in6_addr v6;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

// The comparison is exact, so `name` must be in lower case like the stored names. A missing field
// and an empty one look the same to the caller.
std::string THttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers)
    if (key == name) return value;
  return {};
}

std::vector<std::string> THttpReply::Links(std::string_view relation) const {
  std::vector<std::string> targets;
  for (const auto& [key, value] : Headers) {
    if (key != "link") continue;
    // One field may carry several links separated by commas.
    for (size_t from = 0; from < value.size();) {
      const size_t open = value.find('<', from);
      const size_t close = value.find('>', open);
      if (open == std::string::npos || close == std::string::npos) break;
      // For the last link this is npos: substr then takes the rest of the field, and `from = end`
      // ends the loop.
      size_t end = value.find('<', close);
      const std::string params = value.substr(close + 1, end - close - 1);
      std::string lower = params;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower.find("rel=\"" + std::string(relation) + "\"") != std::string::npos ||
          lower.find("rel=" + std::string(relation)) != std::string::npos)
        targets.push_back(value.substr(open + 1, close - open - 1));
      from = end;
    }
  }
  return targets;
}

// `now` must be Unix time in seconds, because curl_getdate returns that. With now 1000, a date at
// 1120 gives 120 and one at 900 gives 0. Numbers of ten or more digits become 999999999, so
// std::stol can't overflow.
std::optional<long> THttpReply::RetryAfter(long now) const {
  const std::string value = Header("retry-after");
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
    return value.size() > 9 ? 999999999L : std::stol(value);
  const time_t at = curl_getdate(value.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  return std::max(0L, static_cast<long>(at) - now);
}

std::optional<std::pair<std::string, int>> HostOfUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  // The size is checked first because a string_view has no terminator to stop the comparison.
  if (url.size() < kScheme.size() || strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0)
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.find('@') != std::string_view::npos || rest.empty()) return std::nullopt;
  int port = 443;
  std::string host;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    host = rest.substr(0, rest.find(':'));
    rest.remove_prefix(host.size());
  }
  if (!rest.empty()) {
    // A colon and one to five digits are accepted, so the sum below is at most 99999 and can't
    // overflow before the range check.
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  return std::pair(host, port);
}

// `resolve` may be empty, but `stopped` must be callable: OnProgress and the error path call it
// without a check.
THttpsClient::THttpsClient(std::string caFile, TResolve resolve, std::function<bool()> stopped)
    : caFile_(std::move(caFile)), resolve_(std::move(resolve)), stopped_(std::move(stopped)) {
  GlobalInit();
}

// Each call makes a curl handle of its own, so no connection or option carries over to the next.
// `reply` is emptied first; after a failure it may hold part of the headers or body, with Status
// still 0.
bool THttpsClient::Request(std::string_view method, const std::string& url, const std::string& body,
                           THttpReply& reply, std::string& error) const {
  reply = THttpReply();
  const auto target = HostOfUrl(url);
  if (!target) {
    error = "not an https address: " + url;
    return false;
  }
  std::unique_ptr<curl_slist, TListFree> pinned;
  if (!IsAddress(target->first)) {
    const std::optional<std::string> address = resolve_ ? resolve_(target->first) : std::nullopt;
    if (address) {
      // curl's form is host:port:address. Only the lookup is replaced: the URL keeps the host
      // name, so the certificate is still checked against that name.
      const std::string entry =
          target->first + ":" + std::to_string(target->second) + ":" + *address;
      pinned.reset(curl_slist_append(nullptr, entry.c_str()));
    }
  }
  std::unique_ptr<CURL, TCurlFree> curl(curl_easy_init());
  if (!curl) {
    error = "no HTTP client";
    return false;
  }
  TTransfer transfer{&reply, 0, false, &stopped_};
  std::unique_ptr<curl_slist, TListFree> headers(
      curl_slist_append(nullptr, "Content-Type: application/jose+json"));
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  // Keeps curl from using signals for its time-outs, which doesn't suit a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestSeconds);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Pelmar-ACME/1");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; without this line OnProgress would not run and a stop
  // would go unnoticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  if (pinned) curl_easy_setopt(c, CURLOPT_RESOLVE, pinned.get());
  if (!caFile_.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &caFile_);
  }
  // Any other method is sent as a GET, curl's default.
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method == "POST") {
    // curl keeps only the pointer, so `body` must stay unchanged until the transfer ends. The
    // explicit size saves it from measuring the text with strlen.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  }
  const CURLcode result = curl_easy_perform(c);
  if (result != CURLE_OK) {
    // Our own reasons come first, since curl reports an abort by a callback only in general terms.
    if (transfer.Overflow) error = "reply too large from " + target->first;
    else if (stopped_()) error = "stopped";
    else error = std::string(curl_easy_strerror(result)) + " (" + target->first + ")";
    return false;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.Status);
  return true;
}

}  // namespace pelmar
