// Replies by which receiving hosts refuse mail that does not prove its
// origin (the large providers' "5.7.26 ... unauthenticated", "5.7.515",
// and 5.7.x or 4.7.x replies that name SPF, DKIM or DMARC), and what the
// office has to publish or set up to pass them.
//
//   AuthRefusalAdvice(reply): one line saying what to fix, for the parts
//     the reply names (all three when it names none); empty for any other
//     reply.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

std::string AuthRefusalAdvice(std::string_view reply);

}  // namespace pelmar
