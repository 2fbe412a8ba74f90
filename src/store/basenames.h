// `TBaseNames`: the base names a box hands out to its messages.
//
// A base is "%10.0f" of the current second and six characters that make it
// unique in the box: '0' or one of 'a' to 'z', a base-32 digit (digits,
// then 'a' to 'v') of the process number, '.', three more of its digits.
// The first 27 names of a second carry the process number; later ones
// count on from it, so a busy box is not limited to 27 messages a second.
//
//   Next(dir, now, base): the next candidate of second `now` for the box
//     directory `dir`; false when that second has none left. The box
//     checks that no file has the candidate's names yet. The candidates of
//     a directory count on for the whole process, however many box objects
//     name into it (the engines of a reload overlap while the sessions of
//     the former one finish): a candidate is never handed out twice, so a
//     copy in the making, which has no name on disk yet, keeps its own.
#pragma once

#include <string>

namespace pelmar {

class TBaseNames {
 public:
  static bool Next(const std::string& dir, double now, std::string& base);
};

}  // namespace pelmar
