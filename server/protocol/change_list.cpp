#include "protocol/change_list.h"

uint32_t ChangeList::Append(SharedPayload& record, uint32_t originator, uint64_t now_ms) {
  const uint32_t revision = counter_.load(std::memory_order_relaxed) + 1;
  record.revision = revision;
  record.originator = originator;
  record.time = now_ms;
  record.AddReference();
  records_.emplace_back(&record);
  // Published after the record is in the list, so that whoever reads the new value and then
  // takes the lock finds the record.
  counter_.store(revision, std::memory_order_release);
  return revision;
}

void ChangeList::Prune(uint32_t min_delivered, uint64_t now_ms) {
  platform::ScopedLock guard(lock_, platform::LockMode::Exclusive);
  while (!records_.empty()) {
    const SharedPayload& front = *records_.front();
    const bool old = now_ms >= front.time && now_ms - front.time >= kChangeMaxAgeMs;
    if (front.revision > min_delivered && !old) break;
    records_.pop_front();
  }
}
