// The canonical forms a DKIM signature is computed over.
//
//   CanonHeader(field, canon): one header field in "simple" (as it is) or
//     "relaxed" form (name in small letters, unfolded, runs of blanks made
//     one, blanks at the ends and around the colon dropped, CR LF after).
//   TBodyCanon: the body in either form, fed in pieces of any size (so a
//     large body is never held whole); empty lines at the end are dropped,
//     an unended last line gets its CR LF, and a "simple" empty body is one
//     CR LF. Each piece of canonical text goes to the sink; `Limit` stops
//     it after that many bytes (the l= tag), while `Length` counts the whole.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mailauth/headerfields.h"

namespace pelmar {

enum class TCanon { kSimple, kRelaxed };

std::string CanonHeader(std::string_view field, TCanon canon);

class TBodyCanon {
 public:
  using TSink = std::function<void(std::string_view)>;
  TBodyCanon(TCanon canon, TSink sink, int64_t limit = -1)
      : canon_(canon), sink_(std::move(sink)), limit_(limit) {}

  void Feed(std::string_view piece);
  void Finish();
  int64_t Length() const { return length_; }

 private:
  void Line(std::string_view line);
  void Emit(std::string_view text);

  TCanon canon_;
  TSink sink_;
  int64_t limit_;
  int64_t length_ = 0;
  int64_t emptyLines_ = 0;  // held back: they count only when text follows
  std::string line_;        // the line being received, without its CR LF
  bool carriage_ = false;   // the last byte fed was a CR not yet in line_
};

}  // namespace pelmar
