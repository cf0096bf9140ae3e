// ChangeList: the change records of one server run, oldest first, and the revision counter that
// numbers them. A record is a SharedPayload (as a rule the request data of the command that made
// the change); the list holds one reference to each record it keeps.
//
// Lock order: lock() may be held while the store's lock is taken shared; it is never taken while
// the store's lock is held, and the session list lock is never taken while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>

#include "platform/rwlock.h"
#include "protocol/shared_payload.h"

// Records at least this old are pruned even when a session has not fetched them.
constexpr uint64_t kChangeMaxAgeMs = 120000;

class ChangeList {
 public:
  ChangeList() = default;
  ChangeList(const ChangeList&) = delete;
  ChangeList& operator=(const ChangeList&) = delete;

  platform::RWLock& lock() { return lock_; }

  // The newest revision handed out (0 before the first record). Read without the lock: a stale
  // value only delays a push to the session's next wake-up.
  uint32_t revision() const { return counter_.load(std::memory_order_acquire); }

  // Numbers the record with the next revision (the first is 1), stamps its originator and time,
  // adds a reference for the list and appends it. Returns the revision.
  // REQUIRES: lock() held exclusively.
  uint32_t Append(SharedPayload& record, uint32_t originator, uint64_t now_ms);

  // The records, oldest first; revisions strictly increase along the list.
  // REQUIRES: lock() held (exclusively to change the list; removing a record releases the
  // list's reference to it).
  std::deque<PayloadRef>& records() { return records_; }

  // Removes records from the front while the front record's revision is not above
  // `min_delivered` or it is at least kChangeMaxAgeMs old at `now_ms` (a time in the future
  // counts as young); stops at the first record that is neither. Takes lock() itself.
  void Prune(uint32_t min_delivered, uint64_t now_ms);

 private:
  platform::RWLock lock_;
  std::deque<PayloadRef> records_;  // guarded by lock_
  std::atomic<uint32_t> counter_{0};  // written under lock_ exclusively
};
