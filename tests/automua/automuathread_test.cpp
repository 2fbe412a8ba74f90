// Scheduling decisions of the auto-receive scheduler with a set clock and a
// recording fetch: intervals, manual starts, the schedule's passes, disabled
// and busy accounts, and the limit of fetches running at once.
#include "automua/automuathread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "mail/enginetest.h"

namespace pelmar {
namespace {

constexpr long long kStart = 1'800'000'000;

class AutoMuaThreadTest : public ::testing::Test, public test::TEngineFixture {
 protected:
  void Make(const std::string& mailConf, std::initializer_list<std::pair<int, int>> accounts) {
    Write("mail.conf", "Domain=example.com\n" + mailConf);
    Start();
    auto list = std::make_unique<TAutoMuaList>();
    for (auto [interval, flg] : accounts) {
      TOneAutoMua& a = list->Add();
      a.Interval = interval;
      a.Flg = flg;
      a.Server = "pop" + std::to_string(list->Count());
    }
    scheduler = std::make_unique<TAutoMuaThread>(
        *mail, std::move(list), [this] { return now.load(); },
        [this](TOneAutoMua& a) {
          std::unique_lock<std::mutex> guard(lock);
          fetched.push_back(a.Server);
          ++running;
          maxRunning = std::max(maxRunning, running);
          started.notify_all();
          released.wait(guard, [this] { return !hold; });
          --running;
        });
  }
  // The servers fetched by one pass (in name order: fetches run side by
  // side), after every fetch of it ended.
  std::vector<std::string> Pass(bool cron = false) {
    {
      std::lock_guard<std::mutex> guard(lock);
      fetched.clear();
    }
    cron ? scheduler->ScheduleByCron() : scheduler->ScheduleByInterval();
    scheduler->WaitForWorkers();
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> sorted = fetched;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }
  void WaitRunning(int count) {
    std::unique_lock<std::mutex> guard(lock);
    started.wait(guard, [&] { return running == count; });
  }
  void Release() {
    {
      std::lock_guard<std::mutex> guard(lock);
      hold = false;
    }
    released.notify_all();
  }
  void TearDown() override {
    Release();
    scheduler.reset();
  }

  std::atomic<long long> now{kStart};
  std::mutex lock;
  std::condition_variable released;
  std::condition_variable started;
  bool hold = false;
  int running = 0, maxRunning = 0;
  std::vector<std::string> fetched;
  std::unique_ptr<TAutoMuaThread> scheduler;
};

using TServers = std::vector<std::string>;

TEST_F(AutoMuaThreadTest, IntervalsDecideWhichAccountIsDue) {
  Make("", {{10, 1}, {0, 1}, {10, 0}, {1, 1}});
  // First pass after the start: every enabled account with an interval.
  EXPECT_EQ(Pass(), (TServers{"pop1", "pop4"}));
  now += 60;
  EXPECT_EQ(Pass(), TServers{});  // one minute is not more than one minute
  now += 1;
  EXPECT_EQ(Pass(), TServers{"pop4"});
  now += 10 * 60;
  EXPECT_EQ(Pass(), (TServers{"pop1", "pop4"}));
  // A manual start fetches every enabled account once, interval 0 included.
  scheduler->RequestPass();
  EXPECT_EQ(Pass(), (TServers{"pop1", "pop2", "pop4"}));
  EXPECT_EQ(Pass(), TServers{});
  EXPECT_EQ(scheduler->List().At(1)->LastFetch.load(), now.load());
  EXPECT_EQ(scheduler->List().At(2)->LastFetch.load(), 0);
}

TEST_F(AutoMuaThreadTest, AutoMuaAlwaysOffLeavesOnlyManualStarts) {
  Make("AutoMuaAlways=0\n", {{10, 1}, {0, 1}});
  EXPECT_EQ(Pass(), TServers{});
  EXPECT_EQ(Pass(true), TServers{});
  scheduler->RequestPass();
  EXPECT_EQ(Pass(), (TServers{"pop1", "pop2"}));
}

TEST_F(AutoMuaThreadTest, ScheduledPassTakesEveryEnabledAccountAndIgnoresRequests) {
  Make("", {{10, 1}, {0, 1}, {5, 0}});
  scheduler->RequestPass();
  EXPECT_EQ(Pass(true), (TServers{"pop1", "pop2"}));
  EXPECT_EQ(Pass(true), (TServers{"pop1", "pop2"}));  // intervals don't matter
}

TEST_F(AutoMuaThreadTest, AtMost21FetchesRunAtOnce) {
  Make("", {});
  for (int i = 0; i < 25; ++i) scheduler->List().Add().Interval = 1;
  hold = true;
  // The pass waits for a free slot for the 22nd account: release later.
  std::thread releaser([this] {
    WaitRunning(TAutoMuaThread::kMaxWorkers);
    {
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_EQ(fetched.size(), 21u);
    }
    Release();
  });
  scheduler->ScheduleByInterval();
  releaser.join();
  scheduler->WaitForWorkers();
  EXPECT_EQ(maxRunning, TAutoMuaThread::kMaxWorkers);
  EXPECT_EQ(fetched.size(), 25u);
}

TEST_F(AutoMuaThreadTest, RunningFetchIsNotStartedTwiceButARequestFetchesAgainAfterIt) {
  Make("", {{1, 1}, {1, 1}});
  auto fetchedSorted = [this] {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> sorted = fetched;
    std::sort(sorted.begin(), sorted.end());
    fetched.clear();
    return sorted;
  };
  // Due again by its interval while the first fetch runs: left alone.
  hold = true;
  scheduler->ScheduleByInterval();
  WaitRunning(2);
  now += 120;
  scheduler->ScheduleByInterval();
  Release();
  scheduler->WaitForWorkers();
  EXPECT_EQ(fetchedSorted(), (TServers{"pop1", "pop2"}));

  // Asked for while the fetch runs: one more fetch right after it.
  hold = true;
  now += 120;
  scheduler->ScheduleByInterval();
  WaitRunning(2);
  scheduler->RequestPass();
  scheduler->ScheduleByInterval();
  scheduler->RequestPass();
  scheduler->ScheduleByInterval();
  Release();
  scheduler->WaitForWorkers();
  EXPECT_EQ(fetchedSorted(), (TServers{"pop1", "pop1", "pop2", "pop2"}));
  EXPECT_EQ(Pass(), TServers{});
}

TEST(TAutoMuaThread, ServerThatDoesNotResolveIsLogged) {
  test::TEngineFixture f;
  f.Write("mail.conf", "Domain=example.com\n");
  TMail& mail = f.Start();  // no resolver: no name resolves
  TAutoMuaThread scheduler(mail, std::make_unique<TAutoMuaList>());
  TOneAutoMua account;
  account.Server = "pop.nowhere.test";
  scheduler.FetchAccount(account);
  EXPECT_TRUE(f.Logged("AUTOMUA-THREAD ERROR address resolve faild. ( pop.nowhere.test )"));
}

}  // namespace
}  // namespace pelmar
