// The messages under data/, read whole, for the MIME tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace pelmar {

inline std::string TestMessage(const std::string& name) {
  std::ifstream in(std::string(PELMAR_TEST_DATA) + "/" + name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace pelmar
