// `TImapParser`: reads the arguments of one IMAP command, as the command
// reader assembled it: the lines as sent, without the last line end, each
// literal kept in its wire form ("{N}" or "{N+}", CR LF, then N octets).
//
// Every reader takes what it names from the current position and moves on;
// on anything else it returns none (or false) and leaves the position where
// it was, so that a caller may try another form. The error, once set,
// stays: the command is answered BAD with it.
//
//   Space(): exactly one blank.
//   Atom(): one or more atom characters (no blank, parentheses, braces,
//     quote, backslash, '%', '*', ']' or control character).
//   Quoted(), Literal(), String() (either), AString() (atom or string),
//     NString() (string or NIL, none for NIL through `nil`).
//   Number(), Number64(): a non-negative decimal number within range.
//   ListWord(): an atom in the wider sense of LIST patterns ('%' and '*'
//     allowed).
//   Flag(): "\" + atom, or an atom (keyword).
//   SequenceSet(): digits, '*', ':', ',' and '$' as one token.
//   Take(c): the character c, if it is next. Peek(c): whether it is next.
//   Rest(): the unread text; AtEnd(): nothing is left.
//   Enter()/Leave(): bounds the nesting of parenthesised lists (kMaxDepth).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

class TImapParser {
 public:
  static constexpr int kMaxDepth = 16;

  explicit TImapParser(std::string_view text) : text_(text) {}

  bool Space();
  std::optional<std::string> Atom();
  std::optional<std::string> Quoted();
  std::optional<std::string> Literal();
  std::optional<std::string> String();
  std::optional<std::string> AString();
  std::optional<std::string> NString(bool& nil);
  std::optional<uint32_t> Number();
  std::optional<uint64_t> Number64();
  std::optional<std::string> ListWord();
  // Letters, digits, '.', '-' and '=': the name of a FETCH item or search
  // key, stopping before a '[' that follows.
  std::optional<std::string> Name();
  std::optional<std::string> Flag();
  std::optional<std::string> SequenceSet();
  bool Take(char c);
  bool Peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool AtEnd() const { return pos_ >= text_.size(); }
  std::string_view Rest() const { return text_.substr(pos_); }
  bool Enter();
  void Leave() { --depth_; }

  // The first error met, for the BAD answer; empty while there is none.
  const std::string& Error() const { return error_; }
  void Fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
  }

  static bool IsAtomChar(char c);

 private:
  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string error_;
};

// The length a line's trailing literal announces ("{N}", "{N+}" or "{N-}"
// is no form; "~{N}" counts as a literal too), or none; `sync` says whether
// the client waits for the go-ahead.
std::optional<uint64_t> TrailingLiteral(std::string_view line, bool& sync);

// Whether two names are the same ignoring ASCII case.
bool SameWord(std::string_view a, std::string_view b);

}  // namespace pelmar
