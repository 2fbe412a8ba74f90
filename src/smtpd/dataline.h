// The lines of an SMTP DATA stream as they are received and stored.
//
// The data ends only at "." on a line ended by CR LF right after a line
// ended by CR LF. Any other "." that a peer could take for the end of the
// data (ended by or following a bare LF, or between bare CRs inside a line)
// is stored doubled, "..", so that it can't end the data at the next hop
// either; `Guarded` tells the caller to log it.
//
//   SplitLineEnd(raw, text): the line without its end, and which end it had.
//   ReadDataLine(raw, previousCrLf): the meaning of one received line.
#pragma once

#include <string>
#include <string_view>

namespace pelmar {

enum class TLineEnd { kCrLf, kLf, kNone };

TLineEnd SplitLineEnd(std::string_view raw, std::string_view& text);

struct TDataLine {
  bool End = false;     // the end of the data
  std::string Text;     // the line to store, without line end
  size_t Received = 0;  // length of the line as received, without line end
  TLineEnd LineEnd = TLineEnd::kNone;
  bool Guarded = false;  // a lone "." was doubled
};

// `previousCrLf`: the line before (the DATA command or the last data line)
// ended with CR LF.
TDataLine ReadDataLine(std::string_view raw, bool previousCrLf);

}  // namespace pelmar
