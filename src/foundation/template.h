// The "$" template expander of the greetings and the Received header.
//
//   ExpandTemplate(template, values): the template with "$$" as '$' and the
//     lower-case placeholders $a $d $h $i $p $s $t $v $w replaced by their
//     values; '$' with any other character gives nothing for both, and a
//     final '$' ends the text. Never fails.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

struct TTemplateValues {
  std::string_view Addr;     // $a peer address
  std::string_view Date;     // $d date
  std::string_view Host;     // $h peer host name
  std::string_view Id;       // $i message identifier
  std::string_view Product;  // $p product name
  std::string_view Server;   // $s server name
  std::string_view To;       // $t recipient
  std::string_view Version;  // $v version text
  std::string_view With;     // $w protocol of the Received line ("ESMTPS")
};

std::string ExpandTemplate(std::string_view text, const TTemplateValues& values);

}  // namespace pelmar
