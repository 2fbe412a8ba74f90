// `THeldMail`: messages a mail filter put in quarantine, held beside the
// queue (the folder "held/" of the queue directory, a box of its own) until
// the administrator releases or removes them.
//
// A held message is stored as it was received, before stamping, one copy
// per envelope group, all copies committed together; the reason the filter
// gave is kept as the copy's last error. Releasing marks a copy ("RL_" +
// base, made by `pelmar queue release`, which may run in another process);
// the engine's queue pass then delivers each marked copy as if it had just
// arrived (stamped then) and removes it from the held folder. A crash
// between the delivery and the removal delivers it twice, never loses it.
//
//   Hold(thread, envelopes, path, reason): false, with nothing held, when a
//     copy can't be stored.
//   DeliverReleased(thread): every copy marked for release.
//   Dir(option): the folder; MarkRelease(dir, base): false when the copy
//     does not exist or the mark can't be made.
#pragma once

#include <string>
#include <vector>

#include "store/record.h"

namespace pelmar {

class TMail;
class TOneBox;
struct TMailOption;

class THeldMail {
 public:
  static constexpr const char* kBoxName = "##HELD-MAIL##";

  explicit THeldMail(TMail& mail) : mail_(mail) {}

  bool Hold(unsigned thread, const std::vector<TDf>& envelopes, const std::string& path,
            const std::string& reason);
  void DeliverReleased(unsigned thread);

  static std::string Dir(const TMailOption& option);
  static bool MarkRelease(const std::string& dir, const std::string& base);

 private:
  TOneBox* Box() const;
  TMail& mail_;
};

}  // namespace pelmar
