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
//     systems never return mail to each other for ever. When the
//     postmaster can't be reached either, the message waits in the queue
//     for the postmaster, with a last error that says so. 1 when it went
//     to one of them; 0 when even the queue could not take it (the caller
//     then keeps the failed message).
//   DeliverKeptReturn(mail, thread, queue, entry): a return that
//     SendReturnMail kept in the queue for the postmaster goes through
//     local delivery again: removed once delivered, else ready again with
//     its tries counted and its reason; it never expires. True when
//     delivered.
#pragma once

#include <string>
#include <vector>

namespace pelmar {

class TMail;
class TOneBox;
struct TDf;
struct TMList;

inline constexpr const char* kReturnMailBoundary = "Pelmar-Boundary";

std::string MailerDaemon(const TMail& mail);
std::string ReturnMailHead(const std::string& mailerDaemon, const TDf& failed,
                           const std::vector<std::string>& transcript);
bool MakeReturnMail(TMail& mail, const TDf& failed, const std::vector<std::string>& transcript,
                    std::string& path, const std::string& failedFile);
int SendReturnMail(TMail& mail, unsigned thread, const TDf& failed, const std::string& path);
bool DeliverKeptReturn(TMail& mail, unsigned thread, TOneBox& queue, const TMList& entry);

}  // namespace pelmar
