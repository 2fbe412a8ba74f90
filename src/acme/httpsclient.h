// The HTTPS client of the ACME client, over libcurl (OpenSSL underneath).
//
//   THttpsClient(caFile, resolve, stopped): requests verify the server's
//     certificate and name against the system's CA store and `caFile` (PEM)
//     beside it when not empty. `resolve` gives the IPv4 address text of a
//     host name through the server's own resolver, or none: then the
//     operating system's resolver is asked (as while no named.ca is set
//     up). An address in the URL is taken as it is. `stopped` is asked
//     while a request runs and ends it when it turns true.
//   Request(method, url, body, reply, error): one request ("GET", "HEAD" or
//     "POST" with a JWS body of type application/jose+json). False, with
//     `error`, when no complete reply came: no connection, a bad
//     certificate, a time-out, a header or body over its bound, a stop.
//     A reply of any status is true.
//
// Bounds: only https; no redirect is followed; 15 s to connect and 60 s for
// the whole request; header lines at most 64 KiB together and a body of at
// most 1 MiB (certificate chains and ACME objects are a few KiB).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar {

struct THttpReply {
  long Status = 0;
  // Header fields as received, names in lower case, in their order.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // The first field of the name (lower case), or empty.
  std::string Header(std::string_view name) const;
  // The targets of the Link fields with rel="`relation`" (RFC 8288).
  std::vector<std::string> Links(std::string_view relation) const;
  // Retry-After in seconds (a number or an HTTP date), or none.
  std::optional<long> RetryAfter(long now) const;
};

class THttpsClient {
 public:
  using TResolve = std::function<std::optional<std::string>(const std::string& host)>;

  THttpsClient(std::string caFile, TResolve resolve, std::function<bool()> stopped);
  virtual ~THttpsClient() = default;

  // Virtual so that a test can stand in for the CA.
  virtual bool Request(std::string_view method, const std::string& url, const std::string& body,
                       THttpReply& reply, std::string& error) const;

 private:
  std::string caFile_;
  TResolve resolve_;
  std::function<bool()> stopped_;
};

// The host and port of an https URL, or none.
std::optional<std::pair<std::string, int>> HostOfUrl(std::string_view url);

}  // namespace pelmar
