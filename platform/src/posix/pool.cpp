// Events, thread-pool waits, and the workers that take socket readiness and timeouts from epoll.
//
// Locking: every event has a mutex of its own (its signal and the waits armed on it), and so has
// every wait (its arming, whether it runs, whether it is closed). An event's mutex is taken before
// a wait's; the timer list, the work queue and a cleanup group's member list have short locks of
// their own, taken last. So signalling, arming and running one session's wait never contend with
// another session's. No lock is held while a callback runs or a system call blocks.
//
// Timeouts are deadlines kept in the waits. The timer list holds at least one entry no later than
// each armed wait's deadline; re-arming a wait with a later deadline (a session's network timeout
// after every request) does not touch the list: when the old entry comes due, the wait's own
// deadline is looked at, and the entry is put again at that deadline if it has moved.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/event.h"
#include "platform/pool.h"
#include "reactor.h"

namespace platform {

using Clock = std::chrono::steady_clock;

struct WaitCore;

struct EventCore {
  std::mutex mu;
  bool signalled = false;            // guarded by mu
  std::vector<WaitCore*> armed;      // guarded by mu; waits armed on this event, oldest first
  int thread_waiters = 0;            // guarded by mu
  std::condition_variable cv;
};

struct GroupCore {
  std::mutex mu;
  std::list<std::shared_ptr<WaitCore>> members;  // guarded by mu
};

struct WaitCore : std::enable_shared_from_this<WaitCore> {
  Wait::Callback callback = nullptr;
  void* context = nullptr;
  // Set when the wait joins its group; cleared, under the group's lock, when it leaves it.
  GroupCore* group = nullptr;
  std::list<std::shared_ptr<WaitCore>>::iterator member;

  std::mutex mu;
  std::condition_variable idle;  // a callback returned while someone closes the wait
  // Guarded by mu. `event` is the event it is armed on (its entry in event->armed is guarded by
  // the event's mutex, which is taken first).
  EventCore* event = nullptr;
  Clock::time_point deadline = Clock::time_point::max();   // of the current arming
  Clock::time_point scheduled = Clock::time_point::max();  // earliest timer entry for it
  int running = 0;
  bool closed = false;
};

namespace {

[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "platform pool: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

using Item = std::pair<std::shared_ptr<WaitCore>, uint32_t>;

// Set on a worker while it turns an event it took from epoll into callbacks: those then run on
// that same worker, so that a request costs one thread wake-up, not a hand-over to another.
thread_local std::vector<Item>* t_taken = nullptr;

// The wait whose callback this thread runs, if any.
thread_local WaitCore* t_current = nullptr;

// REQUIRES: the event's mutex and the wait's mutex held.
void Unlink(EventCore& e, WaitCore& w) {
  auto& armed = e.armed;
  const auto it = std::find(armed.begin(), armed.end(), &w);
  if (it != armed.end()) armed.erase(it);
  w.event = nullptr;
}

// Every worker waits in epoll_wait for a batch of events: socket readiness, the timer descriptor
// (the earliest timer entry) or the wake-up descriptor (work queued by a thread that is not
// handling an event). The worker that takes an event runs the callback it leads to. Queued
// callbacks and socket events take turns (a worker runs one queued callback after each event's,
// and looks at epoll without waiting after a queued one), so neither can keep the other waiting.
class Pool {
 public:
  Pool() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) Fatal("epoll/eventfd/timerfd");
    // Edge-triggered: each write or expiry wakes one worker, which then looks at the queue.
    for (const auto& [fd, key] : {std::pair{wake_fd_, kWakeKey}, std::pair{timer_fd_, kTimerKey}}) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLET;
      ev.data.u64 = key;
      if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) Fatal("epoll_ctl");
    }
    // One worker per core: more would only take turns on the cores, and each turn costs a
    // thread switch. Callbacks do a bounded share of work and do not block for long.
    threads_ = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < threads_; ++i) std::thread([this] { Work(); }).detach();
  }

  unsigned threads() const { return threads_; }
  uint64_t callbacks() const { return callbacks_.load(std::memory_order_relaxed); }

  // Runs the wait's callback with `result` on a worker: on this one when it is turning an epoll
  // event into callbacks, otherwise on whichever takes it from the queue first.
  void Dispatch(std::shared_ptr<WaitCore> w, uint32_t result) {
    if (t_taken != nullptr) {
      t_taken->emplace_back(std::move(w), result);
      return;
    }
    {
      std::lock_guard lock(queue_mu_);
      queue_.emplace_back(std::move(w), result);
      queued_.fetch_add(1, std::memory_order_seq_cst);
    }
    // A worker about to wait in epoll counts itself idle before it looks at the queue the last
    // time, so either it finds this callback or it is woken here.
    if (idle_.load(std::memory_order_seq_cst) > 0) Wake();
  }

  // Makes sure a timer entry no later than `deadline` exists for the wait.
  // REQUIRES: the wait's mutex held.
  void Schedule(WaitCore& w, Clock::time_point deadline) {
    if (w.scheduled <= deadline) return;  // an earlier entry will look at the wait in time
    w.scheduled = deadline;
    std::lock_guard lock(timer_mu_);
    timers_.emplace(deadline, w.weak_from_this());
    if (deadline < timer_set_for_) SetTimer(deadline);
  }

  uint64_t Register(std::shared_ptr<SocketCore> socket, int fd) {
    uint64_t key;
    {
      std::lock_guard lock(registry_mu_);
      key = ++last_key_;
      registry_.emplace(key, std::move(socket));
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) Fatal("epoll_ctl add");
    return key;
  }

  void Refresh(int fd, uint64_t key) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLPRI | EPOLLET;
    ev.data.u64 = key;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) Fatal("epoll_ctl mod");
  }

  void Unregister(int fd, uint64_t key) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lock(registry_mu_);
    registry_.erase(key);
  }

 private:
  static constexpr uint64_t kWakeKey = 1;
  static constexpr uint64_t kTimerKey = 2;  // socket keys come after
  // Events a worker takes from epoll at once: a busy worker goes on without sleeping in between,
  // which spares the thread switches that one event per wake-up costs.
  static constexpr int kBatch = 32;

  void Wake() {
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);  // a full counter is a pending wake-up already
  }

  // REQUIRES: timer_mu_ held. Arms the timer descriptor for `deadline` (none: disarmed).
  void SetTimer(Clock::time_point deadline) {
    timer_set_for_ = deadline;
    itimerspec when{};
    if (deadline != Clock::time_point::max()) {
      // steady_clock is CLOCK_MONOTONIC; an all-zero time would disarm instead.
      const auto ns = std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch())
                 .count());
      when.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &when, nullptr) != 0) Fatal("timerfd");
  }

  // Times out the waits whose entries came due and whose deadline has passed; puts the entries
  // of waits whose deadline moved on again at that deadline.
  void FireTimers() {
    std::vector<std::pair<Clock::time_point, std::weak_ptr<WaitCore>>> due;
    const auto now = Clock::now();
    {
      std::lock_guard lock(timer_mu_);
      while (!timers_.empty() && timers_.begin()->first <= now) {
        due.emplace_back(timers_.begin()->first, std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      SetTimer(timers_.empty() ? Clock::time_point::max() : timers_.begin()->first);
    }
    for (auto& [at, weak] : due) {
      if (std::shared_ptr<WaitCore> w = weak.lock()) Fire(*w, at, now);
    }
  }

  void Fire(WaitCore& w, Clock::time_point entry, Clock::time_point now) {
    EventCore* e;
    {
      std::lock_guard lock(w.mu);
      if (w.scheduled == entry) w.scheduled = Clock::time_point::max();  // this entry is spent
      e = w.event;
      if (e == nullptr || w.deadline == Clock::time_point::max()) return;
      if (w.deadline > now) {
        Schedule(w, w.deadline);
        return;
      }
    }
    std::unique_lock event_lock(e->mu);
    std::unique_lock wait_lock(w.mu);
    // Signalled, re-armed or closed in between: the current arming decides.
    if (w.event != e) return;
    if (w.deadline > now) {
      Schedule(w, w.deadline);
      return;
    }
    Unlink(*e, w);
    wait_lock.unlock();
    event_lock.unlock();
    Dispatch(w.shared_from_this(), kWaitTimeout);
  }

  void Handle(const epoll_event& ev) {
    uint64_t count;
    switch (ev.data.u64) {
      case kWakeKey:
        (void)!read(wake_fd_, &count, sizeof count);  // the caller looks at the queue next
        return;
      case kTimerKey:
        (void)!read(timer_fd_, &count, sizeof count);
        FireTimers();
        return;
    }
    std::shared_ptr<SocketCore> socket;
    {
      std::lock_guard registry_lock(registry_mu_);
      auto it = registry_.find(ev.data.u64);
      if (it != registry_.end()) socket = it->second;
    }
    if (socket) posix::OnSocketReady(*socket, ev.events);
  }

  void Run(const Item& item) {
    WaitCore& w = *item.first;
    {
      std::lock_guard lock(w.mu);
      if (w.closed) return;  // cancelled before it started
      ++w.running;
    }
    callbacks_.fetch_add(1, std::memory_order_relaxed);
    t_current = &w;
    w.callback(w.context, item.second);
    t_current = nullptr;
    std::lock_guard lock(w.mu);
    if (--w.running == 0) w.idle.notify_all();
  }

  Item Pop() {
    if (queued_.load(std::memory_order_seq_cst) == 0) return {};
    std::lock_guard lock(queue_mu_);
    if (queue_.empty()) return {};
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // One read of the wake-up descriptor may stand for many queued callbacks: pass the rest on,
    // so that another worker takes the next one.
    if (queued_.fetch_sub(1, std::memory_order_seq_cst) > 1 &&
        idle_.load(std::memory_order_seq_cst) > 0) {
      Wake();
    }
    return item;
  }

  void Work() {
    std::vector<Item> taken;
    epoll_event events[kBatch];
    for (;;) {
      const Item item = Pop();
      if (item.first) Run(item);
      // After a queued callback, only look; otherwise wait, counted idle from before the last
      // look at the queue (see Dispatch).
      int timeout = 0;
      if (!item.first) {
        idle_.fetch_add(1, std::memory_order_seq_cst);
        if (queued_.load(std::memory_order_seq_cst) != 0) {
          idle_.fetch_sub(1, std::memory_order_seq_cst);
          continue;
        }
        timeout = -1;
      }
      const int n = epoll_wait(epoll_fd_, events, kBatch, timeout);
      if (timeout < 0) idle_.fetch_sub(1, std::memory_order_seq_cst);
      if (n < 0 && errno != EINTR) Fatal("epoll_wait");
      for (int i = 0; i < n; ++i) {
        t_taken = &taken;
        Handle(events[i]);
        t_taken = nullptr;
        if (taken.empty()) continue;
        for (size_t k = 1; k < taken.size(); ++k) {  // more than one: the others to other workers
          Dispatch(std::move(taken[k].first), taken[k].second);
        }
        const Item first = std::move(taken.front());
        taken.clear();
        Run(first);
        // Queued callbacks take turns with the events of the batch.
        if (const Item next = Pop(); next.first) Run(next);
      }
    }
  }

  unsigned threads_ = 0;
  std::atomic<uint64_t> callbacks_{0};
  std::atomic<int> idle_{0};  // workers waiting in epoll_wait without a time limit

  std::mutex queue_mu_;
  std::deque<Item> queue_;  // guarded by queue_mu_: callbacks no worker has taken yet
  std::atomic<size_t> queued_{0};

  std::mutex timer_mu_;
  std::multimap<Clock::time_point, std::weak_ptr<WaitCore>> timers_;  // guarded by timer_mu_
  Clock::time_point timer_set_for_ = Clock::time_point::max();     // guarded by timer_mu_

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  std::mutex registry_mu_;
  std::unordered_map<uint64_t, std::shared_ptr<SocketCore>> registry_;
  uint64_t last_key_ = kTimerKey;
};

// Started on first use and never destroyed: its threads run until the process exits.
Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

uint64_t posix::ReactorAdd(std::shared_ptr<SocketCore> socket, int fd) {
  return ThePool().Register(std::move(socket), fd);
}

void posix::ReactorRefresh(int fd, uint64_t key) { ThePool().Refresh(fd, key); }

void posix::ReactorRemove(int fd, uint64_t key) { ThePool().Unregister(fd, key); }

// ---- Event ----

Event::Event() : core_(std::make_unique<EventCore>()) {}

Event::~Event() {
  // An arming that outlives its event is a caller's fault; forget it rather than dangle.
  std::lock_guard event_lock(core_->mu);
  for (WaitCore* w : core_->armed) {
    std::lock_guard wait_lock(w->mu);
    w->event = nullptr;
  }
  core_->armed.clear();
}

void Event::Set() {
  EventCore& e = *core_;
  std::unique_lock event_lock(e.mu);
  if (!e.armed.empty()) {
    WaitCore* w = e.armed.front();
    std::shared_ptr<WaitCore> taken;
    {
      std::lock_guard wait_lock(w->mu);
      Unlink(e, *w);
      taken = w->shared_from_this();
    }
    event_lock.unlock();
    ThePool().Dispatch(std::move(taken), kWaitSignalled);
    return;
  }
  e.signalled = true;
  if (e.thread_waiters > 0) e.cv.notify_one();
}

bool Event::Wait(uint32_t timeout_ms) {
  EventCore& e = *core_;
  std::unique_lock lock(e.mu);
  if (!e.signalled && timeout_ms != 0) {
    ++e.thread_waiters;
    e.cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return e.signalled; });
    --e.thread_waiters;
  }
  const bool taken = e.signalled;
  e.signalled = false;
  return taken;
}

// ---- CleanupGroup and Wait ----

namespace {

// Disarms the wait, marks it closed (no callback starts any more), waits for a running callback
// to return unless this thread runs it, and takes it out of its group.
void CloseWait(WaitCore& w) {
  EventCore* e;
  {
    std::lock_guard lock(w.mu);
    w.closed = true;
    e = w.event;
  }
  if (e != nullptr) {
    std::lock_guard event_lock(e->mu);
    std::lock_guard wait_lock(w.mu);
    if (w.event == e) Unlink(*e, w);
  }
  {
    std::unique_lock lock(w.mu);
    const int own = t_current == &w ? 1 : 0;
    w.idle.wait(lock, [&] { return w.running - own == 0; });
  }
  std::shared_ptr<WaitCore> keep;  // the list entry may hold the last reference
  if (GroupCore* group = w.group) {
    std::lock_guard lock(group->mu);
    if (w.group != nullptr) {
      keep = std::move(*w.member);
      group->members.erase(w.member);
      w.group = nullptr;
    }
  }
}

}  // namespace

CleanupGroup::CleanupGroup() : core_(std::make_unique<GroupCore>()) {}

CleanupGroup::~CleanupGroup() { CloseMembers(); }

void CleanupGroup::CloseMembers() {
  for (;;) {
    std::shared_ptr<WaitCore> w;
    {
      std::lock_guard lock(core_->mu);
      if (core_->members.empty()) return;
      w = core_->members.front();
    }
    CloseWait(*w);
  }
}

Wait::Wait(CleanupGroup& group, Callback callback, void* context)
    : core_(std::make_shared<WaitCore>()) {
  core_->callback = callback;
  core_->context = context;
  GroupCore& g = group.core();
  std::lock_guard lock(g.mu);
  core_->group = &g;
  core_->member = g.members.insert(g.members.end(), core_);
}

Wait::~Wait() { Close(); }

Wait::Wait(Wait&& o) noexcept = default;

Wait& Wait::operator=(Wait&& o) noexcept {
  if (this != &o) {
    Close();
    core_ = std::move(o.core_);
  }
  return *this;
}

void Wait::Arm(Event& event, std::optional<std::chrono::nanoseconds> timeout) {
  if (!core_) return;
  WaitCore& w = *core_;
  EventCore& e = event.core();
  for (;;) {
    // Armed on another event before: leave it first (the event's lock comes before the wait's).
    EventCore* previous;
    {
      std::lock_guard lock(w.mu);
      if (w.closed) return;
      previous = w.event;
    }
    if (previous != nullptr && previous != &e) {
      std::lock_guard event_lock(previous->mu);
      std::lock_guard wait_lock(w.mu);
      if (w.event == previous) Unlink(*previous, w);
      continue;
    }
    std::unique_lock event_lock(e.mu);
    std::unique_lock wait_lock(w.mu);
    if (w.closed) return;
    if (w.event != nullptr && w.event != &e) continue;  // armed elsewhere meanwhile
    if (w.event == &e) Unlink(e, w);                    // the new arming replaces the old
    if (e.signalled) {
      e.signalled = false;
      wait_lock.unlock();
      event_lock.unlock();
      ThePool().Dispatch(core_, kWaitSignalled);
      return;
    }
    if (timeout && timeout->count() <= 0) {
      wait_lock.unlock();
      event_lock.unlock();
      ThePool().Dispatch(core_, kWaitTimeout);
      return;
    }
    e.armed.push_back(&w);
    w.event = &e;
    w.deadline = Clock::time_point::max();
    if (timeout) {
      const auto now = Clock::now();
      // Clamp far deadlines so that the addition cannot overflow the clock.
      const auto limit =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now) /
          2;
      w.deadline = now + std::min(*timeout, limit);
      ThePool().Schedule(w, w.deadline);
    }
    return;
  }
}

void Wait::Close() {
  if (!core_) return;
  std::shared_ptr<WaitCore> w = std::move(core_);
  CloseWait(*w);
}

unsigned PoolThreadCount() { return ThePool().threads(); }

uint64_t PoolCallbackCount() { return ThePool().callbacks(); }

}  // namespace platform
