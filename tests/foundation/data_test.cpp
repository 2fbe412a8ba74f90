/*
 * Checks a list of records kept in a text file: one record per line, its columns separated by
 * TABs, a leading '#' marking it as disabled. The constructor reads the file, edits change the
 * list in memory, and Save writes it back. Files are written byte by byte in a temporary directory
 * and the resulting records compared. The hosts form differs from the default one in its treatment
 * of empty lines, "0" and control bytes.
 */
#include "foundation/data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/tempdir.h"

namespace pelmar {
namespace {

using testing::ReadAll;
using testing::TTempDir;
using testing::WriteAll;

// Text and mark of one record, with the columns joined by TABs; the defaulted comparison lets
// whole lists be compared at once.
struct TRecord {
  std::string text;
  bool enabled;
  bool operator==(const TRecord&) const = default;
};

std::vector<TRecord> Records(const TData& data) {
  std::vector<TRecord> records;
  for (int i = 0; i < data.RecordCount(); ++i) {
    TRecord r;
    data.GetRecord(i, r.text, r.enabled);
    records.push_back(r);
  }
  return records;
}

// In the default form a column of "0" reads as empty, missing columns are filled up and surplus
// ones dropped: d and h in five columns come back with four TABs. Only the first '#' is the mark;
// a blank after it belongs to the text.
TEST(TData, ReadsColumnsAndMarks) {
  TTempDir dir;
  struct {
    int columns;
    std::string bytes;
    std::vector<TRecord> records;
  } cases[] = {
      {2,
       "^Subject: (.*)\tSubject: [x] $1\r\n#^X-Old:\t0\r\n",
       {{"^Subject: (.*)\tSubject: [x] $1", true}, {"^X-Old:\t", false}}},
      {1, "X-A: 1\r\n\r\nX-B: 2\r\n", {{"X-A: 1", true}}},   // reading stops at an empty line
      {1, "X-A: 1\r\n#\r\nX-B: 2\r\n", {{"X-A: 1", true}}},  // so does a lone '#'
      {2, "a\tb\tignored\r\n", {{"a\tb", true}}},
      {5, "d\th\n", {{"d\th\t\t\t", true}}},
      {2, "0\t0\n", {{"\t", true}}},
      {1, "# with blank\n", {{" with blank", false}}},  // no comment lines here
      {1, "cr\rcut\n", {{"cr", true}}},
      {1, "", {}},
  };
  for (const auto& c : cases) {
    WriteAll(dir / "rules.dat", c.bytes);
    TData data(dir / "rules.dat", c.columns);
    EXPECT_EQ(Records(data), c.records) << c.bytes;
  }
}

// hosts.conf as stored (CP932, CR LF): empty lines are skipped rather than
// ending the list, "0" is a user or password like any other text, a record
// with a control byte is refused with its line named, and a '#' alone still
// ends the list.
TEST(TData, HostsFormSkipsEmptyLinesAndKeepsFieldsLiterally) {
  TTempDir dir;
  const std::string path = dir / "hosts.conf";
  WriteAll(path,
           "\r\n"
           "\x93\xfa\x96\x7b.example\trelay.example\t587\t0\t0\r\n"
           "\r\n"
           "#off.example\toff.relay\t0\tuser\t\x83\x70\x83\x58\r\n"
           "bad.example\trelay\x01.example\t25\t\t\r\n"
           "nul.example\trelay.example\t25\tuser\tp" +
               std::string(1, '\0') +
               "w\r\n"
               "*\tlast.example\t25\t\t\r\n"
               "#\r\n"
               "never.example\tnever.relay\t25\t\t\r\n");
  TData hosts(path, 5, true, TData::TForm::kHosts);
  EXPECT_EQ(Records(hosts),
            (std::vector<TRecord>{{"\x93\xfa\x96\x7b.example\trelay.example\t587\t0\t0", true},
                                  {"off.example\toff.relay\t0\tuser\t\x83\x70\x83\x58", false},
                                  {"*\tlast.example\t25\t\t", true}}));
  EXPECT_EQ(hosts.Errors(), (std::vector<std::string>{"Control Character [" + path + ":5]",
                                                      "Control Character [" + path + ":6]"}));
}

TEST(TData, SaveWritesMarksAndColumnsAndReadsBack) {
  TTempDir dir;
  TData data(dir / "replace.dat", 2);
  EXPECT_EQ(data.RecordCount(), 0);
  data.AddRecord("^From: (.*)\tFrom: $1", true);
  data.AddRecord("^X-Mailer:\t0", false);
  data.AddRecord("only", true);
  // A text of exactly kMaxRecordText characters is already refused, so the limit itself is out of
  // range.
  data.AddRecord(std::string(TData::kMaxRecordText, 'x'), true);  // too long: ignored
  EXPECT_EQ(data.RecordCount(), 3);
  ASSERT_TRUE(data.Save());
  // Each record is written with its full number of columns, so "only" gets a TAB with nothing
  // after it. The "0" of X-Mailer is stored as an empty column.
  EXPECT_EQ(ReadAll(dir / "replace.dat"), "^From: (.*)\tFrom: $1\r\n#^X-Mailer:\t\r\nonly\t\r\n");
  TData again(dir / "replace.dat", 2);
  EXPECT_EQ(Records(again), Records(data));
}

TEST(TData, EditingByIndex) {
  TData data("", 1);
  for (const char* t : {"a", "b", "c"}) data.AddRecord(t, true);
  EXPECT_TRUE(data.DeleteRecord(1));
  // Deleting b moved c down to index 1, so index 2 no longer exists.
  EXPECT_FALSE(data.DeleteRecord(2));
  EXPECT_FALSE(data.DeleteRecord(-1));
  EXPECT_EQ(Records(data), (std::vector<TRecord>{{"a", true}, {"c", true}}));
  std::string text;
  bool enabled;
  EXPECT_FALSE(data.GetRecord(2, text, enabled));
  EXPECT_EQ(data.Record(5), nullptr);
  EXPECT_FALSE(data.Save());  // a list without file
  data.ClearRecords();
  EXPECT_EQ(data.RecordCount(), 0);
}

TEST(TData, PrivateListIsSavedOwnerOnly) {
  TTempDir dir;
  TData hosts(dir / "hosts.conf", 5, true);
  hosts.AddRecord("example.com\tsmtp.example.com\t587\tuser\tsecret", true);
  ASSERT_TRUE(hosts.Save());
  struct stat st;
  ASSERT_EQ(::stat((dir / "hosts.conf").c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(TData(dir / "hosts.conf", 5).Record(0)->Fields[4], "secret");
}

// 102400 characters make three pieces of 32765 and one of 4105, and each piece becomes a record of
// its own. The binary line is given with its length, since the literal would otherwise end at the
// NUL; the default form keeps that byte.
TEST(TData, LongAndBinaryLinesDoNotOverrun) {
  TTempDir dir;
  WriteAll(dir / "addition.dat",
           std::string(100 * 1024, 'h') + "\r\n" + std::string("a\0b\tc\n", 6));
  TData data(dir / "addition.dat", 2);
  ASSERT_EQ(data.RecordCount(), 5);  // four pieces of the long line, then the binary one
  EXPECT_EQ(data.Record(0)->Fields[0].size(), 32765u);
  EXPECT_EQ(data.Record(4)->Fields[0], std::string("a\0b", 3));
}

}  // namespace
}  // namespace pelmar
