// Persistent puts and commits of many connections share transactions
// (group commit). Producers on eight connections put persistent messages,
// half of them outside any unit of work and half in units of work of three
// committed with KXCMIT, until the queue manager is killed with SIGKILL.
// After the restart every acknowledged message is there exactly once, no
// message is there twice, each producer's messages are in its order, and
// every unit of work is all or nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kx/kx.h"
#include "kx_fixture.h"
#include "kx_test_util.h"

namespace kx::test {
namespace {

constexpr const char* kQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";  // depth 5000
constexpr int kProducers = 8;
constexpr int kUnit = 3;
constexpr int kMaxEach = 500;

struct Producer {
  std::vector<std::string> acknowledged;  // in put order
  std::vector<std::string> attempted;     // every put that was sent
};

std::string text(int producer, int n) {
  return "p" + std::to_string(producer) + "-" + std::to_string(n);
}

void produce(const QueueManagerFixture& qm, int index, Producer* out,
             std::atomic<int>* acks) {
  KXLONG h = 0, o = 0;
  if (!(conn(qm.name_field(), &h) == ok())) return;
  KXOD od = make_od(kQueue);
  if (!(open(h, &od, KXOO_OUTPUT, &o) == ok())) return;
  bool in_units = index % 2 == 1;
  std::vector<std::string> unit;
  for (int n = 0; n < kMaxEach; ++n) {
    KXMD md = make_md();
    md.Persistence = KXPER_PERSISTENT;
    std::string t = text(index, n);
    out->attempted.push_back(t);
    Codes put_codes =
        put(h, o, t, &md, in_units ? KXPMO_SYNCPOINT : KXPMO_NO_SYNCPOINT);
    if (!(put_codes == ok())) break;
    if (!in_units) {
      out->acknowledged.push_back(t);
      ++*acks;
      continue;
    }
    unit.push_back(t);
    if (unit.size() < kUnit) continue;
    Codes c;
    KXCMIT(h, &c.cc, &c.rc);
    if (!(c == ok())) break;
    for (const std::string& u : unit) out->acknowledged.push_back(u);
    *acks += kUnit;
    unit.clear();
  }
  disc(&h);  // fails once the queue manager is gone
}

TEST(GroupCommit, AcknowledgedPutsSurviveSigkillExactlyOnce) {
  QueueManagerFixture qm;
  std::vector<Producer> producers(kProducers);
  std::atomic<int> acks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kProducers; ++i) {
    threads.emplace_back(produce, std::cref(qm), i, &producers[i], &acks);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (acks < 1000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  qm.kill_hard();
  for (auto& t : threads) t.join();
  ASSERT_GE(acks.load(), 1000) << "the producers were too slow to be killed";
  std::string output;
  ASSERT_TRUE(qm.start(&output)) << output;

  KXLONG h = 0, o = 0;
  ASSERT_EQ(conn(qm.name_field(), &h), ok());
  KXOD od = make_od(kQueue);
  ASSERT_EQ(open(h, &od, KXOO_INPUT_SHARED, &o), ok());
  std::map<std::string, int> seen;
  std::vector<std::vector<std::string>> order(kProducers);
  std::string data;
  while (get(h, o, &data) == ok()) {
    ++seen[data];
    size_t dash = data.find('-');
    ASSERT_NE(dash, std::string::npos) << data;
    order[std::stoi(data.substr(1, dash - 1))].push_back(data);
  }
  EXPECT_EQ(disc(&h), ok());

  for (const auto& [message, count] : seen) {
    EXPECT_EQ(count, 1) << message << " is there " << count << " times";
  }
  for (int i = 0; i < kProducers; ++i) {
    const Producer& p = producers[i];
    for (const std::string& a : p.acknowledged) {
      EXPECT_EQ(seen.count(a), 1u) << "acknowledged " << a << " was lost";
    }
    // What is there is a prefix of what was sent, in order: at most the
    // last put (or the last unit) beyond the acknowledged ones.
    ASSERT_LE(order[i].size(), p.attempted.size());
    for (size_t n = 0; n < order[i].size(); ++n) {
      EXPECT_EQ(order[i][n], p.attempted[n]) << "producer " << i;
    }
    size_t beyond = order[i].size() - p.acknowledged.size();
    if (i % 2 == 1) {
      EXPECT_TRUE(beyond == 0 || beyond == kUnit)
          << "producer " << i << ": a unit of work is half there";
    } else {
      EXPECT_LE(beyond, 1u) << "producer " << i;
    }
  }
}

}  // namespace
}  // namespace kx::test
