/*
 * Keeps a flat list of shared snapshots keyed by group GUID and revision. Lookups scan it in order
 * and return the first match, with one reference added for the caller.
 */
#include "commands/snapshot_cache.h"

#include <algorithm>
#include <atomic>

namespace {

// Only a registration count; relaxed order is enough because nothing else is read through it.
std::atomic<uint64_t> added{0};

}  // namespace

SharedPayload* FindSnapshot(PayloadOwner& cache, const platform::Guid& group, uint32_t revision) {
  for (SharedPayload* snapshot : cache.entries) {
    if (snapshot->key == group && snapshot->revision == revision) {
      snapshot->AddReference();
      return snapshot;
    }
  }
  return nullptr;
}

void AddSnapshot(PayloadOwner& cache, SharedPayload* snapshot) {
  snapshot->owner = &cache;
  cache.entries.push_back(snapshot);
  added.fetch_add(1, std::memory_order_relaxed);
}

void ForgetSnapshots(PayloadOwner& cache, const platform::Guid& group) {
  std::erase_if(cache.entries, [&group](const SharedPayload* s) { return s->key == group; });
}

uint64_t SnapshotsAdded() { return added.load(std::memory_order_relaxed); }
