/*
 * Exercises a queue kept on disk that holds a separate ordered list of items for each prefix.
 * Items go in through Enqueue, EnqueueToAll or PutBack, and leave either at once through Dequeue
 * or in two steps, Lease and then ConfirmAll, with Release to give one back. Several tests open
 * the same path again to see what was kept. The store is locked while open, so the earlier queue
 * must be closed or destroyed first, which is why those tests put it in an inner scope.
 */
#include "queue/local/prefix_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "queue/local/key_value_store.h"
#include "test_support.h"

namespace zentiq {
namespace {

using namespace std::string_literals;

class PrefixQueueTest : public ::testing::Test {
 protected:
  // Nothing in these tests creates the nested folder, so that is left to opening the store.
  std::filesystem::path Path() const { return home_.path() / "nested" / "subs.db"; }

  // Returns null after recording the failure, so callers must assert the pointer before using it.
  std::unique_ptr<PrefixQueue> OpenQueue() {
    Result<std::unique_ptr<PrefixQueue>> pq = PrefixQueue::Open(Path());
    EXPECT_TRUE(pq.has_value()) << pq.error().message();
    return pq ? std::move(*pq) : nullptr;
  }

  // An empty queue is reported as an error with its own text, different from the one for a closed
  // queue. A failed assertion here returns from this helper only; the calling test goes on.
  static void ExpectEmpty(PrefixQueue& pq, std::string_view prefix) {
    Result<std::string> item = pq.Dequeue(prefix);
    ASSERT_FALSE(item.has_value()) << "got " << *item;
    EXPECT_EQ(item.error().message(), "prefix queue is empty");
  }

  // Outlives the queues, which are locals of the test bodies, so the folder is still there when
  // they shut down.
  testing::TempHome home_;
};

// Prefixes that share leading bytes, hold zero bytes or are empty must
// not see each other's items.
const std::vector<std::string> kAwkwardPrefixes = {
    "a", "ab", "a\0"s, "\0"s, ""s, "b", "a\xFF"s, "\xFF\xFF\xFF\xFF"s, std::string(300, 'a'),
};

TEST_F(PrefixQueueTest, ItemsComeOutInOrderPerPrefixAndPrefixesStayApart) {
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  // Rounds are the outer loop, so the prefixes' items arrive interleaved and order has to be kept
  // per prefix.
  for (int round = 0; round < 3; ++round) {
    for (size_t p = 0; p < kAwkwardPrefixes.size(); ++p) {
      // The suffix holds a zero byte, which checks that items are kept by length and not cut
      // short. Prefix 2 in round 1 gives "2/1", a zero byte and "x".
      const std::string item = std::to_string(p) + "/" + std::to_string(round) + "\0x"s;
      ASSERT_TRUE(pq->Enqueue(kAwkwardPrefixes[p], item).has_value());
    }
  }
  for (size_t p = 0; p < kAwkwardPrefixes.size(); ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(pq->Length(kAwkwardPrefixes[p]), 3u);
    for (int round = 0; round < 3; ++round) {
      Result<std::string> item = pq->Dequeue(kAwkwardPrefixes[p]);
      ASSERT_TRUE(item.has_value()) << item.error().message();
      EXPECT_EQ(*item, std::to_string(p) + "/" + std::to_string(round) + "\0x"s);
    }
    ExpectEmpty(*pq, kAwkwardPrefixes[p]);
  }
  ExpectEmpty(*pq, "never used");
}

TEST_F(PrefixQueueTest, ContentsAndOrderSurviveReopeningIncludingPutBacks) {
  {
    auto pq = OpenQueue();
    ASSERT_TRUE(pq);
    for (int i = 0; i < 10; ++i) {
      for (const std::string& prefix : kAwkwardPrefixes) {
        ASSERT_TRUE(pq->Enqueue(prefix, prefix + ":" + std::to_string(i)).has_value());
      }
    }
    for (const std::string& prefix : kAwkwardPrefixes) {
      // Items 0 to 3 leave and one is put back at the head, so each prefix now holds the put-back
      // and items 4 to 9, seven in all.
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(pq->Dequeue(prefix).has_value());
      ASSERT_TRUE(pq->PutBack(prefix, prefix + ":back").has_value());
    }
    // Emptied completely: nothing of it may come back.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(pq->Dequeue("a").has_value());  // the put-back and 6 more
    ExpectEmpty(*pq, "a");
    ASSERT_TRUE(pq->Close().has_value());
    EXPECT_TRUE(pq->Close().has_value());  // a second close does nothing
  }
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  ExpectEmpty(*pq, "a");
  for (const std::string& prefix : kAwkwardPrefixes) {
    if (prefix == "a") continue;
    ASSERT_TRUE(pq->Enqueue(prefix, prefix + ":after").has_value());
    // The put-back must still come first after reopening, and the new item must queue behind the
    // survivors: back, 4 to 9, after, which makes eight.
    std::vector<std::string> expected = {prefix + ":back"};
    for (int i = 4; i < 10; ++i) expected.push_back(prefix + ":" + std::to_string(i));
    expected.push_back(prefix + ":after");
    EXPECT_EQ(pq->Length(prefix), expected.size());
    for (const std::string& want : expected) {
      Result<std::string> item = pq->Dequeue(prefix);
      ASSERT_TRUE(item.has_value()) << item.error().message();
      EXPECT_EQ(*item, want);
    }
    ExpectEmpty(*pq, prefix);
  }
}

TEST_F(PrefixQueueTest, EnqueueToAllReachesEachNamedPrefixOnce) {
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  const std::vector<std::string> prefixes = {"x", "y", "x", "z", "y"};
  ASSERT_TRUE(pq->EnqueueToAll(prefixes, "one").has_value());
  ASSERT_TRUE(pq->EnqueueToAll(prefixes, "two").has_value());
  // An empty list of prefixes succeeds and adds nothing, as the checks below confirm.
  ASSERT_TRUE(pq->EnqueueToAll({}, "nobody").has_value());
  for (const char* prefix : {"x", "y", "z"}) {
    EXPECT_EQ(pq->Dequeue(prefix).value_or("?"), "one");
    EXPECT_EQ(pq->Dequeue(prefix).value_or("?"), "two");
    ExpectEmpty(*pq, prefix);
  }
}

// Producers append to shared prefixes while consumers drain them: every
// item reaches each prefix once, consumers never share an item, and the
// items of one producer keep their order in what each consumer gets.
TEST_F(PrefixQueueTest, ConcurrentProducersAndConsumersGetEveryItemOnceInProducerOrder) {
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  constexpr int kProducers = 3;
  constexpr int kItems = 300;
  constexpr int kConsumersPerPrefix = 2;
  const std::vector<std::string> prefixes = {"p", "q"};

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        const std::string item = std::to_string(p) + ":" + std::to_string(i);
        // Producer 0 reaches both prefixes in one call and the others make one call for each, so
        // both ways of adding run against each other.
        ASSERT_TRUE(p == 0 ? pq->EnqueueToAll(prefixes, item).has_value()
                           : (pq->Enqueue("p", item).has_value() && pq->Enqueue("q", item).has_value()));
      }
    });
  }
  std::map<std::string, std::atomic<int>> remaining;
  // 3 * 300 = 900 items per prefix. Both keys are inserted before any consumer starts; from then
  // on the map is only looked up and the atomics change, so it needs no lock.
  for (const std::string& prefix : prefixes) remaining[prefix] = kProducers * kItems;
  // One list per consumer, sized beforehand, so that no thread appends to another's list or moves
  // it.
  std::vector<std::vector<std::string>> got(prefixes.size() * kConsumersPerPrefix);
  for (size_t c = 0; c < got.size(); ++c) {
    threads.emplace_back([&, c] {
      // With two prefixes, consumers 0 and 2 drain "p" and 1 and 3 drain "q".
      const std::string& prefix = prefixes[c % prefixes.size()];
      const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
      // The deadline keeps a lost item from hanging the join; the counts below then report it. A
      // consumer may also find the queue empty while items are still to come, so it sleeps and
      // tries again.
      while (remaining[prefix] > 0 && std::chrono::steady_clock::now() < deadline) {
        Result<std::string> item = pq->Dequeue(prefix);
        if (!item) {
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        --remaining[prefix];
        got[c].push_back(*item);
      }
    });
  }
  for (std::thread& t : threads) t.join();

  for (size_t p = 0; p < prefixes.size(); ++p) {
    SCOPED_TRACE(prefixes[p]);
    std::multiset<std::string> all;
    for (size_t c = p; c < got.size(); c += prefixes.size()) {
      std::vector<int> last(kProducers, -1);
      for (const std::string& item : got[c]) {
        all.insert(item);
        const int producer = std::stoi(item.substr(0, item.find(':')));
        const int n = std::stoi(item.substr(item.find(':') + 1));
        // Numbers need only rise, not follow one another, because the other consumer of the prefix
        // may take those between. Starting at -1 lets item 0 pass.
        EXPECT_GT(n, last[producer]) << item;
        last[producer] = n;
      }
    }
    EXPECT_EQ(all.size(), static_cast<size_t>(kProducers * kItems));
    for (int producer = 0; producer < kProducers; ++producer) {
      for (int i = 0; i < kItems; ++i) {
        EXPECT_EQ(all.count(std::to_string(producer) + ":" + std::to_string(i)), 1u);
      }
    }
    ExpectEmpty(*pq, prefixes[p]);
  }
}

// A batch confirm removes exactly the leased items it names, skips items
// that are not leased, and what it removed stays removed after a reopen.
TEST_F(PrefixQueueTest, ConfirmAllRemovesLeasedItemsOnlyAndDurably) {
  {
    auto pq = OpenQueue();
    ASSERT_TRUE(pq);
    for (const char* item : {"a1", "a2", "a3"}) ASSERT_TRUE(pq->Enqueue("a", item).has_value());
    ASSERT_TRUE(pq->Enqueue("b", "b1").has_value());
    const auto a1 = **pq->Lease("a");
    // The second lease gives a2 because a1 is still leased; leasing passes over items that are
    // already out.
    const auto a2 = **pq->Lease("a");
    const auto b1 = **pq->Lease("b");
    pq->Release("a", a2.sequence);  // no longer leased: skipped
    const PrefixQueue::LeaseRef refs[] = {{"a", a1.sequence}, {"a", a2.sequence}, {"b", b1.sequence},
                                          {"unknown", 7}};
    ASSERT_TRUE(pq->ConfirmAll(refs).has_value());
    // Only a1 is gone. The released a2 and the never leased a3 remain, though the call named a2
    // too and still succeeded.
    EXPECT_EQ(pq->Length("a"), 2u);
    EXPECT_EQ(pq->Length("b"), 0u);
  }
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  // A released item keeps its place, so a2 still comes before a3.
  EXPECT_EQ(*pq->Dequeue("a"), "a2");
  EXPECT_EQ(*pq->Dequeue("a"), "a3");
  ExpectEmpty(*pq, "b");
}

// The cleanup's walk: expired items at the head of each queue go, released
// ones included; leased ones stay with their consumer; the walk stops at
// the first item that has not expired.
TEST_F(PrefixQueueTest, RemoveExpiredTakesTheExpiredHeadOfEveryQueue) {
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  for (const char* item : {"old1", "old2", "old3", "new4", "old5"}) ASSERT_TRUE(pq->Enqueue("a", item).has_value());
  for (const char* item : {"old1", "new2"}) ASSERT_TRUE(pq->Enqueue("b", item).has_value());
  ASSERT_TRUE(pq->Enqueue("c", "new1").has_value());
  const auto leased = **pq->Lease("a");     // old1, held
  const auto released = **pq->Lease("a");   // old2, given back
  pq->Release("a", released.sequence);

  std::map<std::string, uint64_t> removed;
  const auto expired = [](std::string_view item) { return item.starts_with("old"); };
  ASSERT_TRUE(pq->RemoveExpired(expired, [&](std::string_view prefix, uint64_t count) {
                  removed[std::string(prefix)] = count;
                }).has_value());
  // In "a", old1 is leased and passed over, old2 and old3 go, and new4 ends the walk, so old5
  // stays although it has expired. "c" lost nothing and is not reported.
  EXPECT_EQ(removed, (std::map<std::string, uint64_t>{{"a", 2}, {"b", 1}}));
  EXPECT_EQ(pq->Length("a"), 3u);  // old1 (leased), new4, old5
  ASSERT_TRUE(pq->Compact().has_value());

  // The lease's sequence is still valid after the walk and the compaction, and old1 returns to the
  // head.
  pq->Release("a", leased.sequence);
  EXPECT_EQ(*pq->Dequeue("a"), "old1");
  EXPECT_EQ(*pq->Dequeue("a"), "new4");
  EXPECT_EQ(*pq->Dequeue("a"), "old5");
  EXPECT_EQ(*pq->Dequeue("b"), "new2");
  EXPECT_EQ(*pq->Dequeue("c"), "new1");
}

TEST_F(PrefixQueueTest, FailsOnForeignRecordsAndWhenClosed) {
  {
    // The inner scope closes this store before the queue opens the path; otherwise the open would
    // fail on the lock and not on the record.
    Result<std::unique_ptr<KeyValueStore>> foreign = KeyValueStore::Open(Path());
    ASSERT_TRUE(foreign.has_value());
    ASSERT_TRUE((*foreign)->Put("junk", "x").has_value());
  }
  Result<std::unique_ptr<PrefixQueue>> broken = PrefixQueue::Open(Path());
  ASSERT_FALSE(broken.has_value());
  // The message shows the record's key in hex: 6a 75 6e 6b is "junk".
  EXPECT_EQ(broken.error().message(), "prefix queue: malformed record 6a756e6b");

  // Without this, the junk record would make the next open fail as well.
  std::filesystem::remove_all(Path());
  auto pq = OpenQueue();
  ASSERT_TRUE(pq);
  // The first queue is still open, so a second one on the same path must be refused.
  Result<std::unique_ptr<PrefixQueue>> second = PrefixQueue::Open(Path());
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().message().find("lock"), std::string::npos) << second.error().message();

  ASSERT_TRUE(pq->Close().has_value());
  Result<std::string> dequeued = pq->Dequeue("a");
  ASSERT_FALSE(dequeued.has_value());
  EXPECT_EQ(dequeued.error().message(), "prefix queue is closed");
  for (const Status& status : {pq->Enqueue("a", "x"), pq->PutBack("a", "x")}) {
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "prefix queue is closed");
  }
}

}  // namespace
}  // namespace zentiq
