// Storing and committing messages: the mail store against a reference
// delivery written here with the disk work of a conventional maildir
// delivery (write a new file, fsync it, rename it into place, fsync the
// directory: two syncs per message), in the same run and on the same disk.
//
//   1. One thread storing messages one after the other into one box.
//   2. Many threads storing into the same box at once.
//   3. One thread storing each message into three boxes as one commit.
// Each case runs store and reference alternately `runs` times (the disk is
// shared and noisy) and prints the medians of messages per second and the
// ratio store / reference of the medians.
//
// The store syncs three times per message (message text and record at the
// same time, then the box directory, shared between the commits into the
// box at the same time), the reference twice one after the other: either
// waits for the disk about twice per message.
//
// Usage: bench_store_commit [messages (1000)] [threads (20)] [runs (5)] [size (10240)] [dir (/tmp)]
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/lifetime.h"

#include "store/mailbox.h"

namespace pelmar {
namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The reference: one file per message, synced, renamed, directory synced.
bool ReferenceDeliver(const std::string& dir, const std::string& text, unsigned id) {
  std::string temp = dir + "tmp/" + std::to_string(id);
  std::string final = dir + "new/" + std::to_string(id);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok && ::rename(temp.c_str(), final.c_str()) == 0;
  int dfd = ::open((dir + "new").c_str(), O_RDONLY | O_DIRECTORY);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

bool StoreDeliver(TBoxList& boxes, int first, int count, const std::string& source) {
  TSavedCopies copies;
  for (int b = first; b < first + count; ++b) {
    TDf df = TDf::Create("sender@example.org", "user", "client", "127.0.0.1", "date");
    std::string base;
    if (boxes.Box(b)->SaveMail(0, nullptr, base, source, false, df) != TOneBox::kSaved) {
      copies.Discard();
      return false;
    }
    copies.Add(boxes.Box(b), base);
  }
  return copies.Commit();
}

// Runs `work(i)` for i in [0, messages) spread over `threads`; messages/s.
template <typename Work>
double Rate(int messages, int threads, Work work) {
  std::atomic<int> next{0};
  std::atomic<int> failures{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i; (i = next++) < messages;) {
        if (!work(t, i)) ++failures;
      }
    });
  }
  for (auto& thread : pool) thread.join();
  double rate = messages / Seconds(start);
  if (failures) std::printf("  (%d failures)\n", failures.load());
  return rate;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const char* name, const std::vector<double>& store,
            const std::vector<double>& reference) {
  double s = Median(store), r = Median(reference);
  std::printf(
      "%-34s store %6.0f msg/s (%4.0f..%4.0f)   reference %6.0f msg/s (%4.0f..%4.0f)   ratio "
      "%.2f\n",
      name, s, *std::min_element(store.begin(), store.end()),
      *std::max_element(store.begin(), store.end()), r,
      *std::min_element(reference.begin(), reference.end()),
      *std::max_element(reference.begin(), reference.end()), s / r);
}

}  // namespace
}  // namespace pelmar

int main(int argc, char** argv) {
  using namespace pelmar;
  int messages = argc > 1 ? std::atoi(argv[1]) : 1000;
  int threads = argc > 2 ? std::atoi(argv[2]) : 20;
  int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  size_t size = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 10240;
  std::string base = argc > 5 ? argv[5] : "/tmp";
  std::string pattern = base + "/pelmar-bench-store-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return 1;
  std::string root = std::string(buffer.data()) + "/";

  std::string text(size, 'x');
  std::vector<std::string> sources;
  for (int t = 0; t < threads; ++t) {
    sources.push_back(root + "source" + std::to_string(t));
    std::ofstream(sources.back(), std::ios::binary) << text;
  }
  TLifetime life;
  int round = 0;
  auto freshBoxes = [&](int count) {
    auto boxes = std::make_unique<TBoxList>(&life, nullptr);
    for (int b = 0; b < count; ++b) {
      boxes->AddBox("u" + std::to_string(b), "", TBoxKind::kUser,
                    root + "r" + std::to_string(round) + "/u" + std::to_string(b) + "/");
    }
    ++round;
    return boxes;
  };
  auto freshReference = [&]() {
    std::string dir = root + "r" + std::to_string(round++) + "/maildir/";
    std::filesystem::create_directories(dir + "tmp");
    std::filesystem::create_directories(dir + "new");
    return dir;
  };
  std::printf("%d messages of %zu bytes, %d threads, in %s\n", messages, size, threads,
              root.c_str());

  for (int threadCount : {1, threads}) {
    std::vector<double> store, reference;
    for (int run = 0; run < runs; ++run) {
      auto boxes = freshBoxes(1);
      store.push_back(Rate(messages, threadCount,
                           [&](int t, int) { return StoreDeliver(*boxes, 0, 1, sources[t]); }));
      std::string dir = freshReference();
      reference.push_back(Rate(messages, threadCount, [&](int, int i) {
        return ReferenceDeliver(dir, text, static_cast<unsigned>(i));
      }));
    }
    Report(threadCount == 1 ? "one box, 1 thread" : "one box, many threads", store, reference);
  }
  std::vector<double> store, reference;
  for (int run = 0; run < runs; ++run) {
    auto boxes = freshBoxes(3);
    store.push_back(
        Rate(messages, 1, [&](int t, int) { return StoreDeliver(*boxes, 0, 3, sources[t]); }));
    std::string dir = freshReference();
    // The reference writes its three copies one after the other.
    reference.push_back(Rate(messages, 1, [&](int, int i) {
      return ReferenceDeliver(dir, text, 3u * i) && ReferenceDeliver(dir, text, 3u * i + 1) &&
             ReferenceDeliver(dir, text, 3u * i + 2);
    }));
  }
  Report("three boxes per message, 1 thread", store, reference);
  std::filesystem::remove_all(root);
  return 0;
}
