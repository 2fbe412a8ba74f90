// `TBaseNames`: the base names a box hands out to its messages.
//
// A base is "%10.0f" of the current second and six characters that make it
// unique in the box: '0' or one of 'a' to 'z', a base-32 digit (digits,
// then 'a' to 'v') of the process number, '.', three more of its digits.
// The first 27 names of a second carry the process number; later ones
// count on from it, so a busy box is not limited to 27 messages a second.
//
//   Next(now, base): the next candidate of second `now`; false when that
//     second has none left. Called under the box lock: the box checks that
//     no file has the candidate's names yet.
#pragma once

#include <string>

namespace pelmar {

class TBaseNames {
 public:
  bool Next(double now, std::string& base);

 private:
  double second_ = -1;
  unsigned next_ = 0;
};

}  // namespace pelmar
