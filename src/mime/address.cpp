// Parsing of address lists.
#include "mime/address.h"

#include "mime/tokens.h"

namespace pelmar {

namespace {

constexpr size_t kMaxTokens = 20000;

class TAddressParser {
 public:
  explicit TAddressParser(std::string_view value)
      : tokens_(Tokenize(value, kMaxTokens, &trailingComment_)) {}

  std::vector<TMailAddress> Parse() {
    while (pos_ < tokens_.size() && out_.size() < kMaxAddresses) {
      if (IsSpecial(",") || IsSpecial(";") || IsSpecial(">")) {
        ++pos_;
        continue;
      }
      size_t before = pos_;
      ParseAddress(false);
      if (pos_ == before) ++pos_;  // a token that starts nothing
    }
    return std::move(out_);
  }

 private:
  bool IsSpecial(std::string_view c) const {
    return pos_ < tokens_.size() && tokens_[pos_].kind == TTokenKind::kSpecial &&
           tokens_[pos_].text == c;
  }

  bool IsWord() const {
    return pos_ < tokens_.size() && (tokens_[pos_].kind == TTokenKind::kAtom ||
                                     tokens_[pos_].kind == TTokenKind::kQuoted || IsSpecial("."));
  }

  // Words and dots up to a special character. `spaced` joins them as a
  // phrase (a blank wherever one was); otherwise as a local part.
  std::string ReadWords(bool spaced) {
    std::string out;
    bool first = true;
    while (IsWord()) {
      const TToken& t = tokens_[pos_++];
      if (spaced && !first && t.spaceBefore) out += ' ';
      out += t.text;
      first = false;
    }
    return out;
  }

  // Domain: atoms, dots and domain literals.
  std::string ReadDomain() {
    std::string out;
    while (pos_ < tokens_.size() &&
           (tokens_[pos_].kind == TTokenKind::kAtom ||
            tokens_[pos_].kind == TTokenKind::kDomainLiteral || IsSpecial("."))) {
      out += tokens_[pos_++].text;
    }
    return out;
  }

  void ParseAddress(bool inGroup) {
    size_t start = pos_;
    std::string phrase = ReadWords(true);
    if (IsSpecial("<")) {
      ++pos_;
      ParseAngle(phrase, pos_ > start + 1);
      return;
    }
    if (IsSpecial(":") && !inGroup) {
      ++pos_;
      ParseGroup(phrase);
      return;
    }
    pos_ = start;
    TMailAddress a;
    a.mailbox = ReadWords(false);
    if (IsSpecial("@")) {
      ++pos_;
      a.host = ReadDomain();
      a.hasHost = true;
    }
    if (a.mailbox.empty() && a.host.empty()) return;
    // A comment after the address is the name of "user@host (Name)".
    std::string comment = CommentAt(pos_);
    if (!comment.empty()) {
      a.name = comment;
      a.hasName = true;
    }
    out_.push_back(std::move(a));
  }

  // The comment that came right before token `at` (or at the end).
  std::string CommentAt(size_t at) const {
    return at < tokens_.size() ? tokens_[at].comment : trailingComment_;
  }

  void ParseAngle(const std::string& phrase, bool hasPhrase) {
    TMailAddress a;
    a.name = phrase;
    a.hasName = hasPhrase && !phrase.empty();
    // An obsolete route: "@a,@b:" before the address.
    if (IsSpecial("@")) {
      size_t start = pos_;
      std::string route;
      while (IsSpecial("@") || IsSpecial(",")) {
        route += tokens_[pos_++].text;
        if (route.back() == '@') route += ReadDomain();
      }
      if (IsSpecial(":")) {
        ++pos_;
        a.route = route;
      } else {
        pos_ = start;
      }
    }
    a.mailbox = ReadWords(false);
    if (IsSpecial("@")) {
      ++pos_;
      a.host = ReadDomain();
      a.hasHost = true;
    }
    while (pos_ < tokens_.size() && !IsSpecial(">")) ++pos_;
    if (IsSpecial(">")) ++pos_;
    out_.push_back(std::move(a));
  }

  void ParseGroup(const std::string& name) {
    TMailAddress start;
    start.kind = TAddressKind::kGroupStart;
    start.mailbox = name;
    out_.push_back(std::move(start));
    while (pos_ < tokens_.size() && !IsSpecial(";") && out_.size() < kMaxAddresses) {
      if (IsSpecial(",") || IsSpecial(">") || IsSpecial(":")) {
        ++pos_;
        continue;
      }
      size_t before = pos_;
      ParseAddress(true);
      if (pos_ == before) ++pos_;
    }
    if (IsSpecial(";")) ++pos_;
    TMailAddress end;
    end.kind = TAddressKind::kGroupEnd;
    out_.push_back(std::move(end));
  }

  std::string trailingComment_;  // set by Tokenize, so declared before tokens_
  std::vector<TToken> tokens_;
  size_t pos_ = 0;
  std::vector<TMailAddress> out_;
};

}  // namespace

std::vector<TMailAddress> ParseAddressList(std::string_view value) {
  return TAddressParser(value).Parse();
}

}  // namespace pelmar
