// CMVServer5: the running server. Listens on the configured port, turns each accepted connection
// into a session driven by thread-pool waits, keeps the session lists, and does the housekeeping
// between connections.
//
// Lock order: the publish order lock first (commands that publish a change take it before any
// other), then the session list lock; no code takes the session list lock while holding the
// store's lock, the snapshot cache lock or the change list lock. The change list lock may be held
// while the store's lock is taken shared, never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pool.h"
#include "platform/rwlock.h"
#include "platform/socket.h"
#include "protocol/change_list.h"
#include "protocol/shared_payload.h"

class CMVS5Settings;
class CMVS5ClientSession;

// Shutdown flags, read by every session's transfer step.
constexpr uint32_t kGracefulStop = 1;
constexpr uint32_t kImmediateStop = 2;

class CMVServer5 {
 public:
  // Writes the banner.
  explicit CMVServer5(CMVS5Settings& settings);
  // Closes the cleanup group (no session callback runs afterwards) and destroys the sessions
  // that are left. Runs on the thread of RunServer.
  virtual ~CMVServer5();
  CMVServer5(const CMVServer5&) = delete;
  CMVServer5& operator=(const CMVServer5&) = delete;

  // Network start-up and the thread-pool environment. Once, right after construction.
  bool Initialize();

  // Listens and serves until the stop flag is set; returns 0 after a stop, 2 when the listening
  // socket cannot be created, 3 when it cannot be bound.
  int AcceptLoop();

  // Adds `flag` to the shutdown flags and wakes every active session; waits up to 3 s for the
  // active list to empty. True when it is empty.
  bool CloseAllSessions(uint32_t flag);

  // Destroys the sessions in the retired list. Listening thread only.
  void DeleteRetiredSessions();

  // Announces a change: numbers the record and appends it to the change list (which takes its
  // own reference; the caller keeps its own), lets an up-to-date publisher skip its own change,
  // and wakes every other active session that has not seen the new revision. The caller has set
  // the record's key, kind and data. Runs in the publisher's callback (protocol/
  // change_notifications.cpp).
  // REQUIRES: none of the store's, the change list's or the session list's locks held.
  void PublishChange(CMVS5ClientSession& publisher, SharedPayload& record);

  // Drops the change records that every active session has passed and those that have aged out.
  // REQUIRES: none of the shared locks held.
  void PruneChanges();

  CMVS5Settings& settings;
  std::unique_ptr<platform::CleanupGroup> cleanup_group;  // every session wait is a member
  std::atomic<uint32_t> shutdown_flags{0};
  uint32_t last_session_number = 0;  // changed on the listening thread only

  // Group snapshots that sessions are sending; its lock is the snapshot cache lock.
  PayloadOwner snapshot_cache;

  // The change records of this run.
  ChangeList change_list;
  // Taken by every command that changes the store and publishes the change, before the store's
  // lock, and held until the record is in the change list. The store's lock is released before
  // publishing, so without it two changes could be numbered in the opposite order to the one
  // in which they were made, and a client applying records by revision would end up with
  // another tree than the server's. The outermost lock of whoever takes it.
  platform::RWLock publish_order_lock;

  // Guards both session lists.
  platform::RWLock session_list_lock;
  std::vector<std::unique_ptr<CMVS5ClientSession>> active_sessions;   // accept order
  std::vector<std::unique_ptr<CMVS5ClientSession>> retired_sessions;  // awaiting destruction

 private:
  // Accepts one connection and starts its session.
  void AcceptOne(platform::Socket& listener);
  void Housekeeping();
  void AutoSave();
  // REQUIRES: no session callback can run any more.
  void DestroyAllSessions();
  void FreeSnapshotCache();
};
