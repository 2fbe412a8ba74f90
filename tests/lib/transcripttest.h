// Golden transcripts of a server dialogue: a table of cases in a `.in` file,
// each run against a fresh engine and compared with the same case in the
// `.ref` file beside it. PELMAR_UPDATE_TRANSCRIPTS=1 writes the `.ref` file
// from what the dialogue does now (then read the difference before
// committing it).
//
// A `.in` file is a list of cases, each opened by "=== name". Lines before
// the first case belong to every case; blank lines at the end of a case
// are dropped. In a case:
//   "@file NAME TEXT"  appends TEXT ("\t" is a tab) and LF to the data
//                      directory's file NAME (mail.conf, user.conf, ...);
//   "@peer ADDRESS"    the client's address (default 127.0.0.1);
//   "@store USER N"    N ready messages in USER's box before the session;
//   "@message USER F"  the file F of the data folder as the next message of
//                      USER's box (LF line ends made CR LF);
//   "@login USER"      USER's box is held by another session (LOGIN file);
//   "@sends N"         the client stops reading after N reply lines;
//   "@after WHAT"      after the session: "count USER" (messages in the
//                      box), "files USER" (its file names), "show USER"
//                      (the text of its messages), "file NAME";
//   "<<<N"             the next line N times, "%d" in it counting 1..N;
//   any other line     a line the client sends, with CR LF; ending in
//                      "<LF>" with a bare LF, in "<EOF>" with no end (and
//                      nothing after it).
// The transcript (see transcriptlink.h) adds "L: text" for each log line,
// "= from -> to" for each change of phase and "# ..." for @after. Dates
// show as <date>, the APOP stamp as <stamp>, a Message-ID as <id@...>, a
// stored Received field as "Received: ..." and the size in a store's log
// line as <n>.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/transcriptlink.h"
#include "mail/enginetest.h"
#include "net/sessionline.h"
#include "store/storedtext.h"

namespace pelmar::test {

struct TTranscriptCase {
  std::string Name;
  std::vector<std::string> Lines;  // directives and client lines, in order
};

inline std::vector<TTranscriptCase> ReadTranscriptCases(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> common;
  std::vector<TTranscriptCase> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      cases.push_back({line.substr(4), common});
      continue;
    }
    if (line.starts_with("#") || (line.empty() && cases.empty())) continue;
    (cases.empty() ? common : cases.back().Lines).push_back(line);
  }
  // The blank lines that part the cases are no client lines.
  for (TTranscriptCase& c : cases)
    while (!c.Lines.empty() && c.Lines.back().empty()) c.Lines.pop_back();
  return cases;
}

// Reads the cases of a `.ref` file: name -> transcript text.
inline std::map<std::string, std::string> ReadTranscriptRefs(const std::string& path) {
  std::ifstream in(path);
  std::map<std::string, std::string> refs;
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.starts_with("=== ")) {
      name = line.substr(4);
      refs[name];
      continue;
    }
    if (!name.empty()) refs[name] += line + "\n";
  }
  return refs;
}

inline std::string MaskTranscript(std::string text) {
  static const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
  static const std::regex stamp(R"(<\d+l\.\d+l@)");
  static const std::regex messageId(R"(<pel[0-9A-F]+\$\d+\$[0-9a-f]+@)");
  text = std::regex_replace(text, date, "<date>");
  // A stored size counts the stamp, whose ids and dates vary in length.
  static const std::regex storedSize(R"((L: MAILBOX .*) size=\d+ )");
  text = std::regex_replace(text, messageId, "<id@");
  // IMAP: a UID validity is a time, an internal date local time.
  static const std::regex validity(R"((UIDVALIDITY|APPENDUID|COPYUID) \d+)");
  static const std::regex internalDate(R"(INTERNALDATE "[^"]*")");
  text = std::regex_replace(text, validity, "$1 <n>");
  static const std::regex imapId(R"(id=imap[0-9a-f]+)");
  text = std::regex_replace(text, imapId, "id=imap<id>");
  text = std::regex_replace(text, internalDate, "INTERNALDATE <date>");
  text = std::regex_replace(text, storedSize, "$1 size=<n> ");
  return std::regex_replace(text, stamp, "<stamp@");
}

// One stored message of the fixtures, with its record, as the store keeps them.
// `text` is the stored form (defaults to a small message of its own).
inline void StoreFixtureMessage(const std::filesystem::path& box, const std::string& user,
                                int number, std::string text = {}) {
  if (text.empty())
    text = "From: <sender@local.test>\r\nTo: <" + user + "@local.test>\r\nSubject: message " +
           std::to_string(number) + "\r\n\r\n..leading dot kept\r\nline 1 of message " +
           std::to_string(number) + "\r\nline 2\r\n";
  char base[32];
  std::snprintf(base, sizeof base, "1700000000%06d", number);
  std::string record = "1\r\n0\r\n0\r\n0\r\n1700000000\r\nsender@local.test\r\n" + user +
                       "@local.test\r\nlocalhost\r\n127.0.0.1\r\nTue, 14 Nov 2023 22:13:20 "
                       "+0000\r\n" +
                       std::to_string(text.size()) + "\r\nuid" + std::to_string(number) +
                       "$fixture\r\n";
  std::filesystem::create_directories(box);
  pelmar::testing::WriteAll((box / ("MF_" + std::string(base))).string(), text);
  pelmar::testing::WriteAll((box / ("DF_" + std::string(base))).string(), record);
}

// Runs every case of `name`.in in PELMAR_TEST_DATA with a session of class
// TSession, whose log lines begin with `prefix`.
// `settle` runs once a session ended, before the files are looked at (the
// work a session leaves to other threads done).
template <class TSession>
void RunTranscripts(const std::string& name, const std::string& prefix,
                    const std::function<void()>& settle = {}) {
  const std::string dir = PELMAR_TEST_DATA;
  const std::vector<TTranscriptCase> cases = ReadTranscriptCases(dir + "/" + name + ".in");
  ASSERT_FALSE(cases.empty()) << name;
  std::map<std::string, std::string> refs = ReadTranscriptRefs(dir + "/" + name + ".ref");
  std::string written;
  for (const TTranscriptCase& c : cases) {
    TEngineFixture engine;
    const std::filesystem::path data(engine.dir.Path());
    std::string input, text;
    std::vector<std::string> after;
    TAddress peer = TAddress::Loopback(TFamily::kV4);
    size_t sends = static_cast<size_t>(-1);
    std::map<std::string, std::string> files;
    std::map<std::string, int> stored;  // messages of each user so far
    for (size_t i = 0; i < c.Lines.size(); ++i) {
      const std::string& line = c.Lines[i];
      std::istringstream words(line);
      std::string word, arg;
      words >> word;
      if (word == "@file") {
        words >> arg;
        std::string content;
        std::getline(words >> std::ws, content);
        for (size_t t; (t = content.find("\\t")) != std::string::npos;) content.replace(t, 2, "\t");
        files[arg] += content + "\n";
      } else if (word == "@peer") {
        words >> arg;
        peer = TAddress::Parse(arg).value_or(TAddress{});
      } else if (word == "@store") {
        int count = 0;
        words >> arg >> count;
        for (int n = 1; n <= count; ++n)
          StoreFixtureMessage(data / "mbox" / arg, arg, ++stored[arg]);
      } else if (word == "@message") {
        std::string file;
        words >> arg >> file;
        std::ifstream in(dir + "/" + file, std::ios::binary);
        std::string plain((std::istreambuf_iterator<char>(in)), {});
        EXPECT_FALSE(plain.empty()) << file;
        StoreFixtureMessage(data / "mbox" / arg, arg, ++stored[arg], StoredText(plain));
      } else if (word == "@login") {
        words >> arg;
        std::filesystem::create_directories(data / "mbox" / arg);
        pelmar::testing::WriteAll((data / "mbox" / arg / "LOGIN").string(), "");
      } else if (word == "@sends") {
        words >> sends;
      } else if (word == "@after") {
        std::getline(words >> std::ws, arg);
        after.push_back(arg);
      } else if (line.starts_with("<<<")) {
        const int count = std::atoi(line.c_str() + 3);
        ++i;
        for (int n = 1; n <= count && i < c.Lines.size(); ++n) {
          std::string repeated = c.Lines[i];
          if (size_t at = repeated.find("%d"); at != std::string::npos)
            repeated.replace(at, 2, std::to_string(n));
          input += repeated + "\r\n";
        }
      } else if (line.ends_with("<LF>")) {
        input += line.substr(0, line.size() - 4) + "\n";
      } else if (line.ends_with("<EOF>")) {
        input += line.substr(0, line.size() - 5);
      } else {
        input += line + "\r\n";
      }
    }
    for (const auto& [file, content] : files) engine.Write(file, content);
    TMail& mail = engine.Start();
    // What the engine logs as it starts is not the session's.
    size_t logged = engine.screen.Lines().size();
    auto flushLog = [&] {
      std::vector<std::string> lines = engine.screen.Lines();
      static const std::regex head(R"(^\[[^\]]*\]\[[^\]]*\] )");
      for (; logged < lines.size(); ++logged)
        text += "L: " + std::regex_replace(lines[logged], head, "") + "\n";
    };
    auto out = [&](const std::string& entry) {
      flushLog();
      text += entry + "\n";
    };
    {
      TSession session(mail);
      session.SetPhaseTrace([&](auto from, auto to) {
        out(std::string("= ") + TSession::PhaseName(from) + " -> " + TSession::PhaseName(to));
      });
      TSessionLine lines(prefix, &mail.Log(), 300);
      session.RunDialogue(std::make_unique<TTranscriptLink>(lines, input, peer, out, sends));
    }
    if (settle) settle();
    flushLog();
    for (const std::string& what : after) {
      std::istringstream words(what);
      std::string verb, arg;
      words >> verb >> arg;
      std::vector<std::filesystem::path> names;
      const std::filesystem::path box = (data / "mbox" / arg).lexically_normal();
      if (std::filesystem::is_directory(box))
        for (const auto& entry : std::filesystem::directory_iterator(box))
          names.push_back(entry.path());
      std::sort(names.begin(), names.end());
      if (verb == "count") {
        long n = std::count_if(names.begin(), names.end(), [](const auto& p) {
          return p.filename().string().starts_with("MF_");
        });
        text += "# " + arg + ": " + std::to_string(n) + " messages\n";
      } else if (verb == "files") {
        text += "# files of " + arg + ":";
        for (const auto& p : names) text += " " + p.filename().string();
        text += "\n";
      } else if (verb == "show" || verb == "file") {
        std::vector<std::filesystem::path> shown{data / arg};
        if (verb == "show") {
          shown.clear();
          for (const auto& p : names)
            if (p.filename().string().starts_with("MF_")) shown.push_back(p);
        }
        for (const auto& p : shown) {
          text += "# " + (verb == "show" ? "message of " + arg : arg) + ":\n";
          std::ifstream file(p, std::ios::binary);
          std::string content((std::istreambuf_iterator<char>(file)), {});
          std::istringstream lines(content);
          // The Received line is the stamp's (tested with it): one mark here.
          bool received = false;
          for (std::string l; std::getline(lines, l);) {
            if (l.ends_with('\r')) l.pop_back();
            else l += "<LF>";
            if (received && (l.starts_with(" ") || l.starts_with("\t"))) continue;
            received = l.starts_with("Received: ");
            text += "M: " + (received ? std::string("Received: ...") : l) + "\n";
          }
        }
      }
    }
    text = MaskTranscript(text);
    written += "=== " + c.Name + "\n" + text;
    auto ref = refs.find(c.Name);
    if (ref == refs.end()) {
      ADD_FAILURE() << "no reference for case \"" << c.Name << "\"";
      continue;
    }
    EXPECT_EQ(text, ref->second) << "case \"" << c.Name << "\" of " << name;
  }
  if (const char* update = std::getenv("PELMAR_UPDATE_TRANSCRIPTS"); update && *update == '1')
    std::ofstream(dir + "/" + name + ".ref") << written;
}

}  // namespace pelmar::test
