// The stock of unnamed files: it fills up beside its takers within its
// bounds, its files serve as any new file does, and it leaves nothing open.
#include "store/unnamedstock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"
#include "storetest.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TFaultIo;
using test::TScratchDir;

template <typename F>
bool Eventually(F done, std::chrono::milliseconds within = 10s) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Takes files in bursts, each more than a stock keeps, until `kept` holds
// (bounded): a stock grows when a take finds it empty.
template <typename F>
bool TakeInBurstsUntil(const std::vector<TUnnamedStock*>& stocks, F kept) {
  for (int burst = 0; burst < 200; ++burst) {
    for (TUnnamedStock* stock : stocks)
      for (int i = 0; i < 10; ++i) stock->Take();  // and closed at once
    if (Eventually(kept, 50ms)) return true;
  }
  return false;
}

size_t OpenFiles() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

TEST(UnnamedStock, FillsUpBesideItsTakersAndServesAsANewFile) {
  TScratchDir dir;
  TFaultIo io;
  io.keptUnnamed = 4;
  TUnnamedStock stock(&io, dir.Path());
  ASSERT_EQ(stock.Kept(), 0u);
  TStoreFd first = stock.Take();
  ASSERT_TRUE(first);
  ASSERT_TRUE(Eventually([&] { return stock.Kept() == 2; })) << "a first take asks for two";
  ASSERT_TRUE(TakeInBurstsUntil({&stock}, [&] { return stock.Kept() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stock.Kept(), 4u) << "no more than the I/O keeps";
  std::vector<TStoreFd> taken;
  taken.push_back(std::move(first));
  for (int i = 0; i < 6; ++i) taken.push_back(stock.Take());
  // A file made ahead is written and named as one made now.
  for (size_t i = 0; i < taken.size(); ++i) {
    const std::string text = "text " + std::to_string(i);
    ASSERT_TRUE(io.WriteAll(taken[i].Get(), text.data(), text.size()));
    ASSERT_EQ(io.Link(taken[i].Get(), dir.Path() + "MF_" + std::to_string(i)), 0);
    EXPECT_EQ(ReadFile(dir.Path() + "MF_" + std::to_string(i)), text);
  }
}

TEST(UnnamedStock, AllStocksKeepAtMostTheirShareAndCloseItWhenTheyGo) {
  TScratchDir dir;
  TFaultIo io;
  io.keptUnnamed = 8;
  const size_t before = OpenFiles();
  {
    std::vector<std::unique_ptr<TUnnamedStock>> stocks;
    for (int i = 0; i < 12; ++i) stocks.push_back(std::make_unique<TUnnamedStock>(&io, dir.Path()));
    auto kept = [&] {
      size_t all = 0;
      for (auto& stock : stocks) all += stock->Kept();
      return all;
    };
    std::vector<TUnnamedStock*> all;
    for (auto& stock : stocks) all.push_back(stock.get());
    ASSERT_TRUE(TakeInBurstsUntil(
        all, [&] { return kept() == static_cast<size_t>(TUnnamedStock::kMaxFiles); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(kept(), static_cast<size_t>(TUnnamedStock::kMaxFiles));
  }
  EXPECT_EQ(OpenFiles(), before);
}

// Where the store's I/O keeps none (the failing-disk tests), every file is
// made by its taker, and nothing runs beside it.
TEST(UnnamedStock, KeepsNoneWhereTheIoKeepsNoneOrHasNoUnnamedFiles) {
  TScratchDir dir;
  TFaultIo io;
  TUnnamedStock stock(&io, dir.Path());
  for (int i = 0; i < 3; ++i) {
    io.count = 0;
    EXPECT_TRUE(stock.Take());
    EXPECT_EQ(io.count.load(), 1);
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stock.Kept(), 0u);

  io.keptUnnamed = 4;
  io.noUnnamed = true;
  errno = 0;
  const TStoreFd none = stock.Take();
  EXPECT_FALSE(none);
  EXPECT_EQ(errno, EOPNOTSUPP);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stock.Kept(), 0u);
}

// Copies stored with files made ahead commit as any other.
TEST(UnnamedStock, CopiesOfABoxWithAStockCommit) {
  TScratchDir dir;
  TLifetime life;
  TFaultIo io;
  io.keptUnnamed = 8;
  test::TTestLog log(&life, dir.Path());
  TBoxList boxes(&life, &log.channel, &io);
  TOneBox* box = boxes.AddBox("alice", "secret", TBoxKind::kUser, dir.Path() + "mbox/alice/");
  const std::string source = dir.Path() + "message";
  test::WriteFile(source, "Subject: hi\r\n\r\nbody\r\n");
  for (int i = 0; i < 20; ++i) {
    TDf df =
        TDf::Create("bob@example.org", "alice", "h", "10.0.0.9", "Tue, 1 Jan 2030 00:00:00 +0000");
    std::string base;
    ASSERT_EQ(box->SaveMail(1, nullptr, base, source, false, df), TSaveResult::kSaved);
    TSavedCopies copies;
    copies.Add(box, base);
    ASSERT_TRUE(copies.Commit());
    EXPECT_EQ(ReadFile(box->Dir() + "MF_" + base), ReadFile(source));
  }
  std::vector<TMList> list;
  EXPECT_EQ(box->GetMList(list, false), 20);
}

}  // namespace
}  // namespace pelmar
