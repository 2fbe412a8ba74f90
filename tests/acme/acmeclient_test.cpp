#include "acme/acmeclient.h"

#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "acme/acmekey.h"
#include "acme/httpsclient.h"
#include "foundation/base64.h"

namespace pelmar {
namespace {

using nlohmann::json;

constexpr char kDirectory[] = "https://ca.test/dir";

std::string FromBase64Url(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4 != 0) text += '=';
  std::string bytes = Base64DecodeBytes(text);
  // The padding positions decode as zero bytes.
  bytes.resize(bytes.size() - std::count(text.end() - 2, text.end(), '='));
  return bytes;
}

// A CA that answers from a script and keeps what it was sent.
class TScriptedCa : public THttpsClient {
 public:
  struct TSent {
    std::string Method, Url;
    json Protected, Payload;
  };

  TScriptedCa() : THttpsClient("", {}, [] { return false; }) {}

  void Answer(long status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    THttpReply reply;
    reply.Status = status;
    reply.Body = std::move(body);
    reply.Headers = std::move(headers);
    reply.Headers.emplace_back("replay-nonce", "n" + std::to_string(replies_.size()));
    replies_.push_back(std::move(reply));
  }

  bool Request(std::string_view method, const std::string& url, const std::string& body,
               THttpReply& reply, std::string& error) const override {
    TSent sent{std::string(method), url, json(), json()};
    if (method == "POST") {
      const json jws = json::parse(body);
      sent.Protected = json::parse(FromBase64Url(jws["protected"]));
      const std::string payload = FromBase64Url(jws["payload"]);
      if (!payload.empty()) sent.Payload = json::parse(payload);
    }
    sent_.push_back(std::move(sent));
    if (replies_.empty()) {
      error = "no reply scripted";
      return false;
    }
    reply = replies_.front();
    replies_.pop_front();
    return true;
  }

  mutable std::vector<TSent> sent_;
  mutable std::deque<THttpReply> replies_;
};

std::string DirectoryBody(bool renewalInfo) {
  json directory = {{"newNonce", "https://ca.test/nonce"},
                    {"newAccount", "https://ca.test/account"},
                    {"newOrder", "https://ca.test/order"}};
  if (renewalInfo) directory["renewalInfo"] = "https://ca.test/renewal-info";
  return directory.dump();
}

class AcmeClientTest : public testing::Test {
 protected:
  AcmeClientTest()
      : key_(TAcmeKey::Generate(TAcmeKeyType::kEcdsa)),
        client_(ca_, *key_, kDirectory, [](long) { return true; }) {}

  // The directory, a nonce, the account and a new order of one authorization.
  void ScriptOrder(bool renewalInfo) {
    ca_.Answer(200, DirectoryBody(renewalInfo));
    ca_.Answer(200, "");
    ca_.Answer(201, R"({"status":"valid"})", {{"location", "https://ca.test/acct/7"}});
    ca_.Answer(201,
               R"({"status":"pending","authorizations":["https://ca.test/authz/1"],)"
               R"("finalize":"https://ca.test/fin"})",
               {{"location", "https://ca.test/order/1"}});
  }

  TScriptedCa ca_;
  std::unique_ptr<TAcmeKey> key_;
  TAcmeClient client_;
};

TEST_F(AcmeClientTest, ARejectedNonceIsRetriedWithTheOneTheCaSent) {
  ca_.Answer(200, DirectoryBody(false));
  ca_.Answer(200, "");  // HEAD newNonce
  ca_.Answer(400, R"({"type":"urn:ietf:params:acme:error:badNonce","detail":"stale"})");
  ca_.Answer(201, R"({"status":"valid"})", {{"location", "https://ca.test/acct/7"}});
  std::string error;
  ASSERT_TRUE(client_.Open({"admin@example.org"}, true, error)) << error;
  ASSERT_EQ(ca_.sent_.size(), 4u);
  EXPECT_EQ(ca_.sent_[1].Method, "HEAD");
  EXPECT_EQ(ca_.sent_[2].Protected["nonce"], "n1");
  EXPECT_EQ(ca_.sent_[3].Protected["nonce"], "n2");
  EXPECT_TRUE(ca_.sent_[3].Protected.contains("jwk"));
  EXPECT_EQ(ca_.sent_[3].Payload["contact"][0], "mailto:admin@example.org");
  EXPECT_EQ(ca_.sent_[3].Payload["termsOfServiceAgreed"], true);
  EXPECT_EQ(ca_.sent_[3].Protected["url"], "https://ca.test/account");
}

TEST_F(AcmeClientTest, TheCasProblemIsTheError) {
  ca_.Answer(200, DirectoryBody(false));
  ca_.Answer(200, "");
  ca_.Answer(403, R"({"type":"urn:ietf:params:acme:error:unauthorized","detail":"no terms"})");
  std::string error;
  EXPECT_FALSE(client_.Open({}, true, error));
  EXPECT_EQ(error, "unauthorized: no terms");
}

TEST_F(AcmeClientTest, RenewalInformationGivesTheWindowAndWhenToAskAgain) {
  ca_.Answer(200, DirectoryBody(true));
  ca_.Answer(200,
             R"({"suggestedWindow":{"start":"2025-01-02T00:00:00Z","end":"2025-01-03T00:00:00Z"}})",
             {{"retry-after", "21600"}});
  TRenewalWindow window;
  long retryAfter = 0;
  std::string error;
  ASSERT_TRUE(
      client_.RenewalWindow("aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE", window, retryAfter, error))
      << error;
  EXPECT_EQ(ca_.sent_[1].Method, "GET");
  EXPECT_EQ(ca_.sent_[1].Url, "https://ca.test/renewal-info/aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE");
  EXPECT_EQ(window.Start, 1735776000);
  EXPECT_EQ(window.End, 1735862400);
  EXPECT_EQ(retryAfter, 21600);
}

TEST_F(AcmeClientTest, WithoutRenewalInformationNoneIsAskedFor) {
  ca_.Answer(200, DirectoryBody(false));
  TRenewalWindow window;
  long retryAfter = 0;
  std::string error;
  EXPECT_FALSE(client_.RenewalWindow("a.b", window, retryAfter, error));
  EXPECT_FALSE(client_.OffersRenewalInfo());
  EXPECT_EQ(ca_.sent_.size(), 1u);
}

// Answers every challenge at once.
class TReadySolver : public TChallengeSolver {
 public:
  std::string Type() const override { return "http-01"; }
  bool Publish(const std::string& name, const std::string& token,
               const std::string& keyAuthorization, std::string&) override {
    published.push_back(name + " " + token + " " + keyAuthorization);
    return true;
  }
  void Withdraw() override { withdrawn = true; }
  std::vector<std::string> published;
  bool withdrawn = false;
};

TEST_F(AcmeClientTest, AnOrderReplacesTheOldCertificateAndFailsWithTheChallengesProblem) {
  ScriptOrder(true);
  const std::string pending =
      R"({"status":"pending","identifier":{"type":"dns","value":"mail.test"},
      "challenges":[{"type":"tls-alpn-01","url":"https://ca.test/ch/2","token":"T2"},
                    {"type":"http-01","url":"https://ca.test/ch/1","token":"Tok-1_"}]})";
  ca_.Answer(200, pending);
  ca_.Answer(200, R"({"status":"processing"})");  // the challenge
  ca_.Answer(200, pending, {{"retry-after", "1"}});
  ca_.Answer(200, R"({"status":"invalid","identifier":{"type":"dns","value":"mail.test"},
      "challenges":[{"type":"http-01","status":"invalid",
                     "error":{"type":"urn:ietf:params:acme:error:connection","detail":"refused"}}]})");
  std::string error, chain;
  ASSERT_TRUE(client_.Open({}, true, error)) << error;
  TReadySolver solver;
  std::unique_ptr<TAcmeKey> certificateKey = TAcmeKey::Generate(TAcmeKeyType::kEcdsa);
  EXPECT_FALSE(client_.Order({"mail.test"}, "old.id", solver, *certificateKey, chain, error));
  EXPECT_EQ(error, "mail.test: connection: refused");
  EXPECT_EQ(ca_.sent_[3].Payload["replaces"], "old.id");
  EXPECT_EQ(ca_.sent_[3].Protected["kid"], "https://ca.test/acct/7");
  ASSERT_EQ(solver.published.size(), 1u);
  EXPECT_EQ(solver.published[0], "mail.test Tok-1_ Tok-1_." + key_->Thumbprint());
  EXPECT_EQ(ca_.sent_[5].Url, "https://ca.test/ch/1");
  EXPECT_TRUE(ca_.sent_[5].Payload.is_object() && ca_.sent_[5].Payload.empty());
  EXPECT_TRUE(solver.withdrawn);
}

TEST_F(AcmeClientTest, ATokenThatIsNoBase64UrlIsNeverPublished) {
  ScriptOrder(false);
  ca_.Answer(200, R"({"status":"pending","identifier":{"type":"dns","value":"mail.test"},
      "challenges":[{"type":"http-01","url":"https://ca.test/ch/1","token":"../../etc/x"}]})");
  std::string error, chain;
  ASSERT_TRUE(client_.Open({}, true, error)) << error;
  TReadySolver solver;
  std::unique_ptr<TAcmeKey> certificateKey = TAcmeKey::Generate(TAcmeKeyType::kEcdsa);
  EXPECT_FALSE(client_.Order({"mail.test"}, "", solver, *certificateKey, chain, error));
  EXPECT_EQ(error, "mail.test: the CA offers no usable http-01 challenge");
  EXPECT_TRUE(solver.published.empty());
  EXPECT_FALSE(ca_.sent_[3].Payload.contains("replaces"));
}

}  // namespace
}  // namespace pelmar
