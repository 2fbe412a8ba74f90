// Prints what the MIME library makes of a message file, for the test that
// compares it with another IMAP server's view of the same message:
//   structure_driver FILE envelope|body|bodystructure
//   structure_driver FILE section SECTION    the text of BODY[SECTION]
//   structure_driver FILE parts              every part number, one a line, and
//                                            "message" after those that carry one
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "mime/imapbody.h"
#include "mime/imapsection.h"
#include "mime/mimeparser.h"

namespace {

void ListParts(const pelmar::TMimePart& part, const std::string& number, std::string& out) {
  const pelmar::TMimePart* inner = &part;
  if (!number.empty()) {
    out += number + (part.IsMessage() ? " message\n" : "\n");
    if (part.IsMessage()) {
      inner = &part.children.front();
    } else if (!part.IsMultipart()) {
      return;
    }
  }
  std::string prefix = number.empty() ? "" : number + ".";
  if (!inner->IsMultipart()) {
    // The body of a message that is no multipart is its part 1.
    if (inner != &part || number.empty()) ListParts(*inner, prefix + "1", out);
    return;
  }
  for (size_t i = 0; i < inner->children.size(); ++i)
    ListParts(inner->children[i], prefix + std::to_string(i + 1), out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::cerr << "usage: structure_driver FILE envelope|body|bodystructure|section [SECTION]\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "structure_driver: can't read " << argv[1] << "\n";
    return 2;
  }
  std::string message((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  pelmar::TMimePart root = pelmar::ParseMessage(message);
  std::string_view item = argv[2];
  std::string out;
  if (item == "envelope") {
    out = pelmar::ImapEnvelope(root);
  } else if (item == "body" || item == "bodystructure") {
    out = pelmar::ImapBodyStructure(root, item == "bodystructure");
  } else if (item == "parts") {
    ListParts(root, "", out);
  } else if (item == "section" && argc == 4) {
    if (!pelmar::ImapSection(message, root, argv[3], out)) return 1;
  } else {
    std::cerr << "structure_driver: unknown item " << item << "\n";
    return 2;
  }
  std::cout << out;
  return 0;
}
