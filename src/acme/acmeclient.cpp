// The ACME conversation, request by request.
#include "acme/acmeclient.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "acme/acmekey.h"
#include "acme/csr.h"
#include "acme/httpsclient.h"
#include "acme/jws.h"
#include "acme/rfc3339.h"

namespace pelmar {

namespace {

using nlohmann::json;

// Bounds the loop in Post when the CA answers each attempt with badNonce.
constexpr int kNonceTries = 10;
// Polls of one authorization or order: Retry-After is followed within
// these bounds, and the CA has this long in all.
constexpr long kPollDefault = 2;
// In seconds, like the other two: one pause is never longer than this, whatever the CA asks for.
constexpr long kPollLongest = 30;
constexpr long kPollTotal = 600;
constexpr std::string_view kErrorPrefix = "urn:ietf:params:acme:error:";
// What of a CA's problem text goes into the log and the window.
constexpr size_t kProblemText = 300;

long Now() { return static_cast<long>(std::time(nullptr)); }

// Does not throw: malformed text gives a discarded value, which is no object, so Text finds
// nothing in it.
json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

// Gives an empty string for a missing member, one of another type or a value that is no object.
// Callers treat empty as absent and need no checks of their own.
std::string Text(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Turns "urn:ietf:params:acme:error:rateLimited" into "rateLimited"; other types stay whole, up to
// the length limit.
std::string ShortType(std::string type) {
  if (type.starts_with(kErrorPrefix)) type.erase(0, kErrorPrefix.size());
  return type.substr(0, kProblemText);
}

// "type: detail" of a problem document (RFC 7807), or of the status alone.
std::string ProblemText(const json& problem, long status) {
  const std::string type = ShortType(Text(problem, "type"));
  const std::string detail = Text(problem, "detail").substr(0, kProblemText);
  // A body that is no problem document, such as an HTML error page, ends here as "status 503".
  if (type.empty() && detail.empty()) return "status " + std::to_string(status);
  return type + (detail.empty() ? "" : ": " + detail);
}

std::string ProblemText(const THttpReply& reply) {
  return ProblemText(Parse(reply.Body), reply.Status);
}

bool IsBadNonce(const THttpReply& reply) {
  return reply.Status == 400 &&
         Text(Parse(reply.Body), "type") == std::string(kErrorPrefix) + "badNonce";
}

// Why a challenge or authorization failed, as the CA tells.
std::string AuthorizationProblem(const json& authz) {
  // The first challenge with an error supplies the text; without one the status must do, as in
  // "authorization expired". Membership is tested first because indexing a const object by a
  // missing key is undefined.
  if (authz.is_object() && authz.contains("challenges") && authz["challenges"].is_array())
    for (const json& challenge : authz["challenges"])
      if (challenge.is_object() && challenge.contains("error"))
        return ProblemText(challenge["error"], 0);
  return "authorization " + Text(authz, "status");
}

}  // namespace

TAcmeClient::TAcmeClient(const THttpsClient& http, const TAcmeKey& accountKey,
                         std::string directoryUrl, TWait wait)
    : http_(http),
      key_(accountKey),
      directoryUrl_(std::move(directoryUrl)),
      wait_(std::move(wait)) {}

bool TAcmeClient::ReadDirectory(std::string& error) {
  // newOrder_ doubles as the mark that the directory has been read, so it is fetched once per
  // client.
  if (!newOrder_.empty()) return true;
  THttpReply reply;
  if (!http_.Request("GET", directoryUrl_, "", reply, error)) return false;
  const json directory = Parse(reply.Body);
  newNonce_ = Text(directory, "newNonce");
  newAccount_ = Text(directory, "newAccount");
  newOrder_ = Text(directory, "newOrder");
  renewalInfo_ = Text(directory, "renewalInfo");
  if (reply.Status != 200 || newNonce_.empty() || newAccount_.empty() || newOrder_.empty()) {
    // Clears that mark, so the next call asks again instead of taking a partial directory for a
    // good one. A missing renewalInfo is no failure.
    newOrder_.clear();
    error =
        "no ACME directory at " + directoryUrl_ + " (status " + std::to_string(reply.Status) + ")";
    return false;
  }
  return true;
}

bool TAcmeClient::FreshNonce(std::string& error) {
  THttpReply reply;
  if (!http_.Request("HEAD", newNonce_, "", reply, error)) return false;
  nonce_ = reply.Header("replay-nonce");
  if (nonce_.empty()) error = "no nonce from " + newNonce_;
  return !nonce_.empty();
}

// Sends one signed request, using the nonce kept from the previous reply or fetching one if there
// is none. An empty payload only reads the resource. True means a status below 400.
bool TAcmeClient::Post(const std::string& url, const std::string& payload, THttpReply& reply,
                       std::string& error) {
  for (int attempt = 0; attempt < kNonceTries; ++attempt) {
    if (nonce_.empty() && !FreshNonce(error)) return false;
    const std::string body = JwsBody(key_, url, nonce_, kid_, payload);
    // A nonce serves a single request. It is dropped before sending, so a failed transfer leaves
    // no used one behind.
    nonce_.clear();
    if (body.empty()) {
      error = "the request could not be signed";
      return false;
    }
    if (!http_.Request("POST", url, body, reply, error)) return false;
    // Taken before the status is looked at, since refusals bring a nonce too; after badNonce the
    // next attempt signs with it.
    nonce_ = reply.Header("replay-nonce");
    if (IsBadNonce(reply)) continue;
    if (reply.Status >= 400) {
      error = ProblemText(reply);
      return false;
    }
    return true;
  }
  error = "the CA refused every nonce";
  return false;
}

// Must succeed before Order, which relies on the directory addresses and the account address set
// here. Without acceptTerms it only looks up an existing account for the key.
bool TAcmeClient::Open(const std::vector<std::string>& contacts, bool acceptTerms,
                       std::string& error) {
  if (!ReadDirectory(error)) return false;
  json request = json::object();
  if (acceptTerms) {
    request["termsOfServiceAgreed"] = true;
    json list = json::array();
    for (const std::string& contact : contacts)
      list.push_back(contact.starts_with("mailto:") ? contact : "mailto:" + contact);
    if (!list.empty()) request["contact"] = list;
  } else {
    request["onlyReturnExisting"] = true;
  }
  // An account request is signed with the key itself and not with an account address, so one from
  // an earlier call must go.
  kid_.clear();
  THttpReply reply;
  if (!Post(newAccount_, request.dump(), reply, error)) return false;
  kid_ = reply.Header("location");
  const std::string status = Text(Parse(reply.Body), "status");
  // A reply without a status passes, but one such as "deactivated" does not, and kid_ is then
  // emptied again.
  if (kid_.empty() || (!status.empty() && status != "valid")) {
    error = "account " + (status.empty() ? std::string("without an address") : status);
    kid_.clear();
    return false;
  }
  return true;
}

// True only means that the status has left the waiting set; it may be "invalid", so the caller has
// to look at the reply.
bool TAcmeClient::PollStatus(const std::string& url, const std::vector<std::string>& waiting,
                             THttpReply& reply, std::string& error) {
  const long deadline = Now() + kPollTotal;
  for (;;) {
    if (!Post(url, "", reply, error)) return false;
    const std::string status = Text(Parse(reply.Body), "status");
    if (std::find(waiting.begin(), waiting.end(), status) == waiting.end()) return true;
    // No Retry-After gives 2 seconds, 0 becomes 1 and 120 becomes 30.
    const long pause = std::clamp(reply.RetryAfter(Now()).value_or(kPollDefault), 1L, kPollLongest);
    // Gives up before a pause that would pass the deadline: after 590 s a pause of 30 is not
    // begun.
    if (Now() + pause > deadline) {
      error = "still " + status + " after " + std::to_string(kPollTotal) + " s: " + url;
      return false;
    }
    if (!wait_(pause)) {
      error = "stopped";
      return false;
    }
  }
}

bool TAcmeClient::Authorize(const std::string& url, TChallengeSolver& solver, std::string& error) {
  THttpReply reply;
  if (!Post(url, "", reply, error)) return false;
  const json authz = Parse(reply.Body);
  const std::string status = Text(authz, "status");
  // The CA may still hold an earlier proof for this name; then nothing needs to be published.
  if (status == "valid") return true;
  const std::string name = authz.is_object() && authz.contains("identifier")
                               ? Text(authz["identifier"], "value")
                               : std::string();
  if (status != "pending") {
    error = name + ": " + AuthorizationProblem(authz);
    return false;
  }
  std::string token, challengeUrl;
  // A status of "pending" was read from authz, so it is an object here. If several challenges
  // match the solver's type, the last one is used.
  if (authz.contains("challenges") && authz["challenges"].is_array())
    for (const json& challenge : authz["challenges"])
      if (Text(challenge, "type") == solver.Type()) {
        token = Text(challenge, "token");
        challengeUrl = Text(challenge, "url");
      }
  // A token becomes a file name and a path: only base64url characters.
  const bool safe = !token.empty() && token.size() <= 256 &&
                    token.find_first_not_of(
                        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                        "0123456789-_") == std::string::npos;
  if (!safe || challengeUrl.empty()) {
    error = name + ": the CA offers no usable " + solver.Type() + " challenge";
    return false;
  }
  // The answer has to be in place before the CA is told to look. It joins the token and the
  // account key's thumbprint with a dot.
  if (!solver.Publish(name, token, token + "." + key_.Thumbprint(), error)) {
    error = name + ": " + error;
    return false;
  }
  // The empty object asks the CA to start checking, whereas an empty payload would only read the
  // challenge. The polling then follows the authorization, not the challenge.
  if (!Post(challengeUrl, "{}", reply, error)) return false;
  if (!PollStatus(url, {"pending"}, reply, error)) return false;
  const json result = Parse(reply.Body);
  if (Text(result, "status") == "valid") return true;
  error = name + ": " + AuthorizationProblem(result);
  return false;
}

bool TAcmeClient::Finalize(const std::string& orderUrl, const std::string& finalizeUrl,
                           const std::vector<std::string>& names, const TAcmeKey& certificateKey,
                           std::string& certificateUrl, std::string& error) {
  const std::string csr = MakeCsr(certificateKey, names);
  if (csr.empty()) {
    error = "no certificate request could be made";
    return false;
  }
  THttpReply reply;
  if (!Post(finalizeUrl, json{{"csr", Base64Url(csr)}}.dump(), reply, error)) return false;
  // "ready" is waited out as well, since the order can still show it just after the request was
  // handed in.
  if (!PollStatus(orderUrl, {"processing", "ready"}, reply, error)) return false;
  const json order = Parse(reply.Body);
  certificateUrl = Text(order, "certificate");
  if (Text(order, "status") != "valid" || certificateUrl.empty()) {
    error = "order " + Text(order, "status") +
            (order.contains("error") ? ": " + ProblemText(order["error"], 0) : "");
    return false;
  }
  return true;
}

bool TAcmeClient::Order(const std::vector<std::string>& names, const std::string& replaces,
                        TChallengeSolver& solver, const TAcmeKey& certificateKey,
                        std::string& chain, std::string& error) {
  json identifiers = json::array();
  for (const std::string& name : names) identifiers.push_back({{"type", "dns"}, {"value", name}});
  json request{{"identifiers", identifiers}};
  // Names the certificate being replaced only to a CA whose directory offers renewal information.
  if (!replaces.empty() && OffersRenewalInfo()) request["replaces"] = replaces;
  THttpReply reply;
  bool ordered = Post(newOrder_, request.dump(), reply, error);
  // A CA may refuse to replace a certificate it replaced already.
  if (!ordered && request.contains("replaces")) {
    // Any failure of the first attempt leads to this second one, whose error is then the one
    // reported.
    request.erase("replaces");
    ordered = Post(newOrder_, request.dump(), reply, error);
  }
  if (!ordered) return false;
  // The order's own address comes only in this header; Finalize polls it later.
  const std::string orderUrl = reply.Header("location");
  const json order = Parse(reply.Body);
  const std::string finalizeUrl = Text(order, "finalize");
  if (orderUrl.empty() || finalizeUrl.empty() || !order.contains("authorizations") ||
      !order["authorizations"].is_array()) {
    error = "the CA's order lacks its address, authorizations or finalize";
    return false;
  }
  bool authorized = true;
  for (const json& authz : order["authorizations"]) {
    if (!authz.is_string()) continue;
    authorized = Authorize(authz.get<std::string>(), solver, error);
    // Leaves the loop instead of returning, so that the published answers are withdrawn after a
    // failure too.
    if (!authorized) break;
  }
  solver.Withdraw();
  std::string certificateUrl;
  if (!authorized || !Finalize(orderUrl, finalizeUrl, names, certificateKey, certificateUrl, error))
    return false;
  if (!Post(certificateUrl, "", reply, error)) return false;
  // The chain is handed over only after this test, so on failure the caller's value stays as it
  // was.
  if (reply.Body.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    error = "the CA sent no PEM certificate";
    return false;
  }
  chain = reply.Body;
  return true;
}

// Uses a plain GET without signature or nonce, so it needs no account and works without Open.
bool TAcmeClient::RenewalWindow(const std::string& renewalId, TRenewalWindow& window,
                                long& retryAfter, std::string& error) {
  if (!ReadDirectory(error)) return false;
  if (renewalInfo_.empty() || renewalId.empty()) {
    error = "no renewal information";
    return false;
  }
  THttpReply reply;
  // Exactly one slash must separate address and identifier, whether or not the directory's address
  // ends in one.
  const std::string base = renewalInfo_.ends_with('/') ? renewalInfo_ : renewalInfo_ + "/";
  if (!http_.Request("GET", base + renewalId, "", reply, error)) return false;
  const json info = Parse(reply.Body);
  const json suggested =
      info.is_object() && info.contains("suggestedWindow") ? info["suggestedWindow"] : json();
  const auto start = ParseRfc3339(Text(suggested, "start"));
  const auto end = ParseRfc3339(Text(suggested, "end"));
  // A window whose end equals its start is accepted; one that ends earlier is not.
  if (reply.Status != 200 || !start || !end || *end < *start) {
    error = "no renewal window (status " + std::to_string(reply.Status) + ")";
    return false;
  }
  window = {*start, *end};
  // 0 tells the caller that the CA named no time for asking again.
  retryAfter = reply.RetryAfter(Now()).value_or(0);
  return true;
}

}  // namespace pelmar
