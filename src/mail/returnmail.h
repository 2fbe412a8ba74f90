// Delivery status messages: queued mail that can't be delivered goes back
// to its sender as a MIME message whose first part explains the failure and
// whose second part is the failed message itself.
//
//   MailerDaemon(mail): "MAILER-DAEMON@" + the server name.
//   ReturnMailHead(mailerDaemon, failed, transcript): the text up to and
//     including the part header of the failed message (LF line ends).
//   MakeReturnMail(mail, failed, transcript, path, failedFile): writes the
//     message into a new temporary file and gives its path; false when no
//     temporary file could be had, a write failed, the failed message can't
//     be read or the server stopped while it was copied (the incomplete
//     file is then removed).
//   SendReturnMail(mail, thread, failed, path): delivers the message to the
//     sender (mailbox, aliases or the queue) with the null envelope sender
//     (or ErrorFrom when set) and removes its file; when the
//     failed message was itself a delivery status message, or the sender
//     can't be reached, the local postmaster gets it instead, so that two
//     systems never return mail to each other for ever. Always 1.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

class TMail;
struct TDf;

inline constexpr const char* kReturnMailBoundary = "Pelmar-Boundary";

std::string MailerDaemon(const TMail& mail);
std::string ReturnMailHead(const std::string& mailerDaemon, const TDf& failed,
                           const std::vector<std::string>& transcript);
bool MakeReturnMail(TMail& mail, const TDf& failed, const std::vector<std::string>& transcript,
                    std::string& path, const std::string& failedFile);
int SendReturnMail(TMail& mail, unsigned thread, const TDf& failed, const std::string& path);

}  // namespace pelmar
