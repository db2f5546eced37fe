// The cluster queue's pure parts: the index of recent stream messages (a
// subscriber's next message, eviction) and the subscriber record's text.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "queue/jetstream/jetstream_naming.h"
#include "queue/jetstream/message_index.h"

namespace zentiq {
namespace {

// The body is `size` bytes of 'x'; only its length matters here, as the weight counted against the
// index's byte limit.
StreamMessagePtr Message(uint64_t sequence, std::string type, size_t size = 1, int64_t published_ns = 0) {
  return std::make_shared<const StreamMessage>(StreamMessage{
      sequence, std::move(type), published_ns, std::make_shared<const std::string>(size, 'x')});
}

// Turns "no message" into 0 so that cases compare plain numbers. This works because the sequences
// used here start at 1.
uint64_t NextSequence(const MessageIndex& index, const SubscriptionRecord& types, uint64_t after) {
  const StreamMessagePtr next = index.Next(types, after);
  return next == nullptr ? 0 : next->sequence;
}

TEST(MessageIndexTest, TheNextMessageIsTheFirstOfTheSubscribersTypesAfterItsPositionAndStarts) {
  MessageIndex index(1 << 20);
  // The index begins at sequence 5, so the messages added below fill 5 to 9 without a gap.
  index.Reset(5);
  for (const auto& [sequence, type] : {std::pair{5, "a"}, {6, "b"}, {7, "a"}, {8, "c"}, {9, "b"}}) {
    index.Add(Message(sequence, type));
  }
  index.Add(Message(7, "a"));  // again: ignored
  struct Case {
    SubscriptionRecord types;
    uint64_t after;
    uint64_t next;  // 0: none
  };
  // Each case gives the types with their starts, the position, and the expected sequence. With a
  // from 0 and b from 6 after position 5, message 6 is b but not past its start, so the answer is
  // 7.
  const Case cases[] = {
      {{{"a", 0}, {"b", 0}}, 4, 5},  {{{"a", 0}, {"b", 0}}, 5, 6}, {{{"a", 0}}, 5, 7},
      {{{"a", 0}, {"b", 6}}, 5, 7},  // b's messages count only after its start
      {{{"b", 0}}, 9, 0},            {{{"d", 0}}, 0, 0},           {{}, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(NextSequence(index, c.types, c.after), c.next) << c.after;
  EXPECT_EQ(index.Find(8)->type, "c");
  EXPECT_EQ(index.Find(4), nullptr);
  EXPECT_EQ((std::pair{index.first(), index.last()}), (std::pair{uint64_t{5}, uint64_t{9}}));
}

TEST(MessageIndexTest, OldestMessagesLeaveBeyondTheBytesAndTheAge) {
  MessageIndex index(25);
  index.Reset(1);
  // Three bodies of 10 bytes, published at 100, 200 and 300. The third brings the total to 30,
  // over the limit of 25, so message 1 leaves and 20 bytes stay.
  for (uint64_t s = 1; s <= 3; ++s) index.Add(Message(s, "a", 10, static_cast<int64_t>(s) * 100));
  EXPECT_EQ(index.first(), 2u);  // 30 bytes: the first left
  // A position older than everything kept is no error: the search goes on from the oldest message
  // still held.
  EXPECT_EQ(NextSequence(index, {{"a", 0}}, 0), 2u);
  // The bound is exclusive: message 2, published at 200, goes, while message 3, published at
  // exactly 300, stays.
  index.DropPublishedBefore(300);
  EXPECT_EQ((std::pair{index.first(), index.size()}), (std::pair{uint64_t{3}, size_t{1}}));
  // An empty index reports last as first - 1, here 9 and 10.
  index.Reset(10);
  EXPECT_EQ((std::pair{index.first(), index.last()}), (std::pair{uint64_t{10}, uint64_t{9}}));
}

TEST(SubscriberRecordTest, RecordsKeepAnyTypeBytesAndRefuseMalformedLines) {
  // The second type needs its explicit length of 2, since a plain literal would end at the zero
  // byte. Its position is the largest uint64_t, which must not overflow when read back.
  const SubscriberRecord record{.types = {{"a b\n", 7}, {std::string("\0x", 2), 18446744073709551615u}},
                                .confirmed = 42,
                                .holder = "00ff12"};
  Result<SubscriberRecord> decoded = DecodeSubscriberRecord(EncodeSubscriberRecord(record));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(*decoded, record);
  EXPECT_EQ(DecodeSubscriberRecord("confirmed 3\nholder -\n")->holder, "");
  struct Case {
    const char* text;
    int line;
  };
  for (const Case& c : {Case{"confirmed x\nholder -\n", 1}, Case{"holder -\nconfirmed 1\n", 1},
                        Case{"confirmed 1\nholder XY\n", 2}, Case{"confirmed 1\nholder -\ntype 61\n", 3},
                        Case{"confirmed 1\nholder -\ntype zz 1\n", 3}, Case{"confirmed 1\nholder -", 2},
                        Case{"confirmed 1\nholder -\nother 1\n", 3}}) {
    Result<SubscriberRecord> refused = DecodeSubscriberRecord(c.text);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_EQ(refused.error().message(), "malformed subscriber record line " + std::to_string(c.line)) << c.text;
    EXPECT_TRUE(refused.error().Is(ErrorCode::kMalformed));
  }
}

}  // namespace
}  // namespace zentiq
