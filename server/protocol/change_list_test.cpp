/*
 * Tests ChangeList's numbering, stamping, front-only pruning and reference counting. The fixture
 * calls Append under the exclusive lock and reads the records under the shared lock, as the list's
 * REQUIRES rules ask. The prune cases all run on one list, in order, so each case starts from what
 * the case before it left.
 */
#include "protocol/change_list.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A list holding records published at the given times; the test keeps no references of its own.
class ChangeListTest : public ::testing::Test {
 protected:
  // The local PayloadRef lets go of its reference on return, so afterwards the list holds the only
  // one. Returns the revision Append assigned.
  uint32_t Publish(uint64_t at_ms, uint32_t originator = 1) {
    PayloadRef record(SharedPayload::Create());
    platform::ScopedLock guard(list_.lock(), platform::LockMode::Exclusive);
    return list_.Append(*record, originator, at_ms);
  }
  std::vector<uint32_t> Revisions() {
    platform::ScopedLock guard(list_.lock(), platform::LockMode::Shared);
    std::vector<uint32_t> out;
    for (const PayloadRef& r : list_.records()) out.push_back(r->revision);
    return out;
  }
  ChangeList list_;
};

TEST_F(ChangeListTest, NumbersRecordsFromOneAndStampsThem) {
  EXPECT_EQ(list_.revision(), 0u);
  PayloadRef record(SharedPayload::Create());
  {
    platform::ScopedLock guard(list_.lock(), platform::LockMode::Exclusive);
    EXPECT_EQ(list_.Append(*record, 7, 1234), 1u);
  }
  EXPECT_EQ(record->revision, 1u);
  EXPECT_EQ(record->originator, 7u);
  EXPECT_EQ(record->time, 1234u);
  EXPECT_EQ(record->references.load(), 2);  // the publisher's and the list's
  EXPECT_EQ(Publish(1300), 2u);
  EXPECT_EQ(list_.revision(), 2u);
  EXPECT_EQ(Revisions(), (std::vector<uint32_t>{1, 2}));
}

TEST_F(ChangeListTest, PruneFromTheFrontOnly) {
  const uint64_t t0 = 1'000'000;
  Publish(t0);           // 1
  Publish(t0 + 10'000);  // 2
  Publish(t0);           // 3: old, but behind a record that must stay
  Publish(t0 + 50'000);  // 4
  struct Case {
    const char* what;
    uint32_t min_delivered;
    uint64_t now;
    std::vector<uint32_t> left;
  };
  // Each case is applied to the previous result. For example, the fifth case has now = t0 +
  // 130000. Record 2 is then exactly 120000 old and is removed; record 3 is 130000 old and is
  // removed; record 4 is only 80000 old, so the walk stops there.
  const Case cases[] = {
      {"nothing delivered, all young", 0, t0 + 1'000, {1, 2, 3, 4}},
      {"delivered up to 1", 1, t0 + 1'000, {2, 3, 4}},
      {"1 is 120 s old: gone; 2 is young and stops the walk before old 3", 0,
       t0 + kChangeMaxAgeMs, {2, 3, 4}},
      {"one millisecond short of the age", 0, t0 + 10'000 + kChangeMaxAgeMs - 1, {2, 3, 4}},
      {"2 ages out, so does 3 behind it", 0, t0 + 10'000 + kChangeMaxAgeMs, {4}},
      {"a time in the future counts as young", 0, t0, {4}},
      {"no active session: everything goes", UINT32_MAX, t0, {}},
  };
  for (const Case& c : cases) {
    list_.Prune(c.min_delivered, c.now);
    EXPECT_EQ(Revisions(), c.left) << c.what;
  }
  EXPECT_EQ(list_.revision(), 4u);  // pruning never takes revisions back
  EXPECT_EQ(Publish(t0), 5u);
}

TEST_F(ChangeListTest, PrunedRecordStaysAliveForItsHolders) {
  PayloadRef record(SharedPayload::Create());
  record->Resize(3);
  {
    platform::ScopedLock guard(list_.lock(), platform::LockMode::Exclusive);
    list_.Append(*record, 1, 0);
  }
  list_.Prune(UINT32_MAX, 0);
  EXPECT_TRUE(Revisions().empty());
  // Prune released the list's reference, and the test's reference keeps the payload alive, so its
  // size can still be read.
  EXPECT_EQ(record->references.load(), 1);
  EXPECT_EQ(record->size, 3u);  // the sanitizer builds would report a use after free
}

}  // namespace
