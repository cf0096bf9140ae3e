// Loopback throughput of the server: echo requests, logins, group fetches, macro updates and the
// spread of change notifications.
//
//   net_bench [echo|login|fetch|update|all] [seconds per run]
//   net_bench fanout [updates (200)] [watchers (1000)]
//
// The server runs in this process (the same code as MVServer5) so that the runs can also count
// group snapshots and thread-pool callbacks. Prints one line per run; times are in microseconds.
//
// update: 1, 16 and 64 administrator sessions each update their own 1 KiB macro of one group,
// one update in flight per session. Every update wakes the other sessions, which are sent a
// change notification; the updaters skip notifications and never fetch the records, so the
// figures are those of the update path and of announcing it, not of delivering the records.
//
// fanout: `watchers` administrator sessions, read by one epoll thread, each fetch the group once
// and then answer every notification by fetching records until status 14. One more session
// updates one macro of the group every 20 to 50 ms; each update's data starts with a tag (its
// number) so that a fetched record names its update. Per update: the time from the updater's
// status-0 reply to the last watcher's notification and to the last watcher's record of that
// update, taken from the kernel's receive times (negative: the watcher was faster than the
// updater's reply). A watcher that is behind gets only the newest update of the macro (the older
// record is withdrawn): the skipped updates count as coalesced and take that record's time. An
// (update, watcher) pair still without its notification or record 5 s after the last update is
// missed. Client and server share the machine's cores, so the line also gives the CPU time per
// update of the whole process and of the reading thread alone. Each watcher takes two descriptors
// here (its socket and the server's), which the limit of 20,000 per process has room for.
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "commands/snapshot_cache.h"
#include "host/default_objects.h"
#include "host/log.h"
#include "platform/bytes.h"
#include "platform/pool.h"
#include "store/macro_group.h"
#include "support/in_process_server.h"
#include "support/macro_requests.h"
#include "support/test_client.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Every connection keeps one 24-byte echo request in flight; counts the replies.
void EchoRun(uint16_t port, int connections, double seconds) {
  std::vector<TestClient> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back(port);
    if (!clients.back().ReadWelcome()) {
      std::printf("echo connections=%d failed to connect\n", connections);
      return;
    }
  }
  const Bytes request = PacketBuilder(1).Build();
  const int ep = epoll_create1(0);
  for (int i = 0; i < connections; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd(), &ev);
    clients[i].Send(request);
  }
  std::vector<size_t> got(connections, 0);
  uint64_t replies = 0;
  const uint64_t callbacks_before = platform::PoolCallbackCount();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  epoll_event events[256];
  char buffer[24];
  while (Clock::now() < end) {
    const int n = epoll_wait(ep, events, 256, 100);
    for (int k = 0; k < n; ++k) {
      const uint32_t i = events[k].data.u32;
      const ssize_t r = recv(clients[i].fd(), buffer, sizeof buffer - got[i], 0);
      if (r <= 0) continue;
      got[i] += static_cast<size_t>(r);
      if (got[i] == sizeof buffer) {
        got[i] = 0;
        ++replies;
        clients[i].Send(request);
      }
    }
  }
  const double took = Seconds(Clock::now() - start);
  const uint64_t callbacks = platform::PoolCallbackCount() - callbacks_before;
  close(ep);
  std::printf(
      "echo connections=%d requests=%llu seconds=%.2f requests_per_second=%.0f "
      "callbacks_per_request=%.2f\n",
      connections, static_cast<unsigned long long>(replies), took, replies / took,
      replies ? static_cast<double>(callbacks) / replies : 0.0);
}

// Each worker connects, reads the welcome, logs in and closes, over and over.
void LoginRun(uint16_t port, int workers, double seconds) {
  std::atomic<uint64_t> logins{0}, failures{0};
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        TestClient client(port);
        auto reply = client.Login(u"Admin", u"OwnerCode");
        if (reply && reply->command == 4) {
          ++logins;
        } else {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = Seconds(Clock::now() - start);
  std::printf("login workers=%d logins=%llu failures=%llu seconds=%.2f logins_per_second=%.0f\n",
              workers, static_cast<unsigned long long>(logins.load()),
              static_cast<unsigned long long>(failures.load()), took, logins / took);
}

platform::Guid MacroGuid(uint32_t i) {
  platform::Guid g{};
  std::memcpy(g.bytes.data(), &i, sizeof i);
  return g;
}

const platform::Guid kGroup = {{0x42, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};
const platform::Guid kBigGroup = {{0x43, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};

void AddGroup(CMVS5Data& data, const platform::Guid& guid, uint32_t macros, size_t size) {
  auto group = MakeDefaultGroup();
  group->set_guid(guid);
  group->set_name(u"Fetch Group");
  const std::vector<std::byte> content(size, std::byte{0x5A});
  for (uint32_t i = 0; i < macros; ++i) {
    auto macro = std::make_unique<CMVS5Macro>();
    macro->set_guid(MacroGuid(i));
    macro->SetData(content);
    group->InsertChild(std::move(macro), -1);
  }
  data.AppendGroup(std::move(group));
}

// A group of 10,000 macros of 100 bytes (a snapshot of about 1.2 MiB) for the throughput runs,
// and one of about 12 MiB, more than socket buffers hold, for the burst.
void FillFetchGroups(CMVS5Data& data) {
  AddGroup(data, kGroup, 10000, 100);
  AddGroup(data, kBigGroup, 12000, 1000);
  if (data.users().empty()) AddDefaultAdministrator(data);
}

TestClient LoggedIn(uint16_t port, int receive_buffer = 0) {
  TestClient client(port, false, receive_buffer);
  client.Login(u"Admin", u"OwnerCode");
  return client;
}

Bytes FetchRequest(const platform::Guid& group = kGroup) {
  return PacketBuilder(7).Raw(group.bytes.data(), group.bytes.size()).Build();
}

// Every session fetches the group again as soon as its reply is in.
void FetchRun(uint16_t port, int sessions, double seconds) {
  std::atomic<uint64_t> fetches{0}, bytes{0};
  const uint64_t snapshots_before = SnapshotsAdded();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int s = 0; s < sessions; ++s) {
    threads.emplace_back([&] {
      TestClient client = LoggedIn(port);
      const Bytes request = FetchRequest();
      while (Clock::now() < end) {
        client.Send(request);
        auto reply = client.Read(30s);
        if (!reply || reply->command != 8) break;
        ++fetches;
        bytes += reply->data.size();
      }
    });
  }
  for (auto& t : threads) t.join();
  const double took = Seconds(Clock::now() - start);
  std::printf(
      "fetch sessions=%d fetches=%llu seconds=%.2f fetches_per_second=%.0f mb_per_second=%.1f "
      "snapshots=%llu\n",
      sessions, static_cast<unsigned long long>(fetches.load()), took, fetches / took,
      bytes / took / 1e6, static_cast<unsigned long long>(SnapshotsAdded() - snapshots_before));
}

// All sessions ask at the same moment, then read: the replies overlap, and the group should be
// serialised once for the whole burst.
void FetchBurst(uint16_t port, int sessions, const platform::Guid& group, const char* name) {
  std::vector<TestClient> clients;
  for (int s = 0; s < sessions; ++s) clients.push_back(LoggedIn(port, 16 * 1024));
  const Bytes request = FetchRequest(group);
  const uint64_t snapshots_before = SnapshotsAdded();
  const auto start = Clock::now();
  for (auto& c : clients) c.Send(request);
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  for (auto& c : clients) {
    readers.emplace_back([&] {
      auto reply = c.Read(60s);
      if (reply && reply->command == 8) ++complete;
    });
  }
  for (auto& t : readers) t.join();
  std::printf("fetch_burst group=%s sessions=%d complete=%d seconds=%.2f snapshots=%llu\n", name,
              sessions, complete.load(), Seconds(Clock::now() - start),
              static_cast<unsigned long long>(SnapshotsAdded() - snapshots_before));
}

// ---- Change notifications ----

const platform::Guid kEditGroup = {{0x44, 0x17, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x99}};
constexpr uint32_t kEditMacros = 64;
constexpr size_t kMacroSize = 1024;
constexpr uint32_t kNotification = 11;
constexpr uint32_t kChangeRecord = 13;
constexpr uint32_t kNoChange = 14;
// The tag at the start of an update's macro data: a mark and the update's number. In the request
// packet it follows the header (24), the path of two GUIDs (36) and the record header (24); in
// a change record, which is the request's data part, the header is not there.
constexpr uint32_t kTagMark = 0x47415448;
constexpr size_t kTagInRecord = 36 + 24;
constexpr size_t kTagInRequest = 24 + kTagInRecord;

void FillEditGroup(CMVS5Data& data) {
  AddGroup(data, kEditGroup, kEditMacros, kMacroSize);
  AddDefaultAdministrator(data);
}

Bytes UpdateOf(uint32_t macro) {
  const Node node{MacroGuid(macro), std::string(kMacroSize, 'u'), {}};
  return UpdateRequest({kEditGroup, MacroGuid(macro)}, node);
}

uint32_t U32At(std::span<const std::byte> bytes, size_t offset) {
  return platform::LoadU32(bytes.data() + offset);
}

// CPU time of the whole process (server and clients) or of the calling thread.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int64_t Micros(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The value at quantile q of sorted values (the smallest value that at least q of them reach).
int64_t Quantile(const std::vector<int64_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// An administrator session whose socket reports the kernel's receive time of what it reads.
std::optional<TestClient> AdminSession(uint16_t port) {
  TestClient client(port);
  auto reply = client.Login(u"Admin", u"OwnerCode");
  if (!reply || reply->command != 4) return std::nullopt;
  const int on = 1;
  setsockopt(client.fd(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  return client;
}

// What one connection has received, cut into packets as they complete.
class Inbox {
 public:
  // Reads all that the socket holds without blocking. `at` becomes the kernel's receive time of
  // the last bytes read, on the steady clock. False when the stream ended or failed.
  bool Fill(int fd, Clock::time_point& at) {
    static thread_local std::array<std::byte, 65536> chunk;
    for (;;) {
      iovec iov{chunk.data(), chunk.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec)) * 2];
      msghdr message{};
      message.msg_iov = &iov;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd, &message, MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      at = ArrivalOf(message);
      const size_t old = bytes_.size();
      bytes_.resize(old + static_cast<size_t>(n));
      std::memcpy(bytes_.data() + old, chunk.data(), static_cast<size_t>(n));
    }
  }

  // The next whole packet (header, extension and data), or an empty span. Valid until Fill.
  std::span<const std::byte> Next() {
    const size_t have = bytes_.size() - start_;
    if (have < 24) return Compact();
    const std::byte* p = bytes_.data() + start_;
    const uint64_t size = uint64_t{platform::LoadU32(p + 8)} + platform::LoadU32(p + 12);
    if (have < size) return Compact();
    start_ += size;
    return {p, size};
  }

 private:
  std::span<const std::byte> Compact() {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    return {};
  }

  static Clock::time_point ArrivalOf(msghdr& message) {
    const auto now = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec kernel, wall;
      std::memcpy(&kernel, CMSG_DATA(c), sizeof kernel);
      clock_gettime(CLOCK_REALTIME, &wall);
      const auto age = std::chrono::seconds(wall.tv_sec - kernel.tv_sec) +
                       std::chrono::nanoseconds(wall.tv_nsec - kernel.tv_nsec);
      if (age >= Clock::duration::zero() && age < std::chrono::seconds(60)) return now - age;
    }
    return now;
  }

  Bytes bytes_;
  size_t start_ = 0;
};

// Every session keeps one update of its own macro in flight and skips the notifications that the
// other sessions' updates bring.
void UpdateRun(uint16_t port, int sessions, double seconds) {
  struct Updater {
    TestClient client;
    Bytes request;
    Inbox inbox;
    Clock::time_point sent;
  };
  std::vector<Updater> updaters;
  for (int i = 0; i < sessions; ++i) {
    auto client = AdminSession(port);
    if (!client) {
      std::printf("update sessions=%d failed to log in\n", sessions);
      return;
    }
    updaters.push_back({std::move(*client), UpdateOf(static_cast<uint32_t>(i)), {}, {}});
  }
  const int ep = epoll_create1(0);
  for (int i = 0; i < sessions; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, updaters[i].client.fd(), &ev);
  }
  std::vector<int64_t> latencies;
  uint64_t notifications = 0, errors = 0;
  const uint64_t callbacks_before = platform::PoolCallbackCount();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (auto& u : updaters) {
    u.sent = Clock::now();
    u.client.Send(u.request);
  }
  epoll_event events[64];
  Clock::time_point now = start;
  while (now < end) {
    const int n = epoll_wait(ep, events, 64, 100);
    for (int k = 0; k < n; ++k) {
      Updater& u = updaters[events[k].data.u32];
      Clock::time_point at;
      if (!u.inbox.Fill(u.client.fd(), at)) {
        ++errors;
        epoll_ctl(ep, EPOLL_CTL_DEL, u.client.fd(), nullptr);
        continue;
      }
      for (auto packet = u.inbox.Next(); !packet.empty(); packet = u.inbox.Next()) {
        const uint32_t command = U32At(packet, 20);
        if (command == kNotification) {
          ++notifications;
          continue;
        }
        if (command != 0 || packet.size() < 32 || U32At(packet, 24) != 0) ++errors;
        latencies.push_back(Micros(at - u.sent));
        u.sent = Clock::now();
        u.client.Send(u.request);
      }
    }
    now = Clock::now();
  }
  const double took = Seconds(now - start);
  const uint64_t callbacks = platform::PoolCallbackCount() - callbacks_before;
  close(ep);
  std::sort(latencies.begin(), latencies.end());
  const double updates = static_cast<double>(latencies.size());
  std::printf(
      "update sessions=%d updates=%zu seconds=%.2f updates_per_second=%.0f p50_us=%lld "
      "p99_us=%lld callbacks_per_update=%.2f notifications_per_update=%.2f errors=%llu\n",
      sessions, latencies.size(), took, updates / took,
      static_cast<long long>(Quantile(latencies, 0.50)),
      static_cast<long long>(Quantile(latencies, 0.99)),
      updates > 0 ? static_cast<double>(callbacks) / updates : 0.0,
      updates > 0 ? static_cast<double>(notifications) / updates : 0.0,
      static_cast<unsigned long long>(errors));
}

// One update after another of macro 0, 20 to 50 ms apart; each reply's arrival is the update's
// start time for the watchers.
class FanoutUpdater {
 public:
  FanoutUpdater(TestClient client, int updates)
      : client_(std::move(client)), sent_(updates), replied_(updates) {}

  void Run() {
    Bytes request = UpdateOf(0);
    platform::StoreU32(request.data() + kTagInRequest, kTagMark);
    std::minstd_rand random(7);
    std::uniform_int_distribution<int> gap(20, 50);
    auto due = Clock::now();
    for (uint32_t u = 0; u < sent_.size(); ++u) {
      due += std::chrono::milliseconds(gap(random));
      std::this_thread::sleep_until(due);
      platform::StoreU32(request.data() + kTagInRequest + 4, u);
      sent_[u] = Clock::now();
      count_.store(u + 1, std::memory_order_release);
      if (!client_.Send(request) || !AwaitReply(u)) {
        ++errors_;
        break;
      }
    }
    done_.store(true, std::memory_order_release);
  }

  // Updates sent so far; their send times are readable up to this count.
  uint32_t sent() const { return count_.load(std::memory_order_acquire); }
  Clock::time_point sent_at(uint32_t u) const { return sent_[u]; }
  // After Run: the arrival of the status-0 reply, none for a failed update.
  const std::vector<std::optional<Clock::time_point>>& replied() const { return replied_; }
  bool done() const { return done_.load(std::memory_order_acquire); }
  uint64_t errors() const { return errors_; }
  const std::vector<int64_t>& round_trips() const { return round_trips_; }

 private:
  bool AwaitReply(uint32_t u) {
    const auto limit = Clock::now() + 10s;
    Clock::time_point at;
    for (;;) {
      for (auto packet = inbox_.Next(); !packet.empty(); packet = inbox_.Next()) {
        const uint32_t command = U32At(packet, 20);
        if (command == kNotification) continue;
        if (command == 0 && packet.size() >= 32 && U32At(packet, 24) == 0) {
          replied_[u] = at;
          round_trips_.push_back(Micros(at - sent_[u]));
        } else {
          ++errors_;
        }
        return true;
      }
      pollfd p{client_.fd(), POLLIN, 0};
      if (Clock::now() > limit || poll(&p, 1, 100) < 0) return false;
      if (!inbox_.Fill(client_.fd(), at)) return false;
    }
  }

  TestClient client_;
  Inbox inbox_;
  std::vector<Clock::time_point> sent_;
  std::vector<std::optional<Clock::time_point>> replied_;
  std::vector<int64_t> round_trips_;
  std::atomic<uint32_t> count_{0};
  std::atomic<bool> done_{false};
  uint64_t errors_ = 0;
};

// The watchers' side: one thread reads every watcher and notes, per watcher and update, when
// the notification and the record arrived.
class FanoutWatchers {
 public:
  FanoutWatchers(std::vector<TestClient> clients, const FanoutUpdater& updater, int updates)
      : clients_(std::move(clients)),
        updater_(updater),
        updates_(static_cast<uint32_t>(updates)),
        state_(clients_.size()),
        notified_(clients_.size() * updates),
        recorded_(clients_.size() * updates) {}

  // Until every watcher has the last update's record, or 5 s after the updater stopped.
  void Run() {
    const double cpu_start = ThreadCpuMs();
    const int ep = epoll_create1(0);
    for (size_t i = 0; i < clients_.size(); ++i) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u32 = static_cast<uint32_t>(i);
      epoll_ctl(ep, EPOLL_CTL_ADD, clients_[i].fd(), &ev);
    }
    std::vector<epoll_event> events(1024);
    std::optional<Clock::time_point> drain_end;
    for (;;) {
      const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
      for (int k = 0; k < n; ++k) {
        const uint32_t w = events[k].data.u32;
        Clock::time_point at;
        if (!state_[w].inbox.Fill(clients_[w].fd(), at)) {
          ++errors_;
          epoll_ctl(ep, EPOLL_CTL_DEL, clients_[w].fd(), nullptr);
          continue;
        }
        for (auto packet = state_[w].inbox.Next(); !packet.empty();
             packet = state_[w].inbox.Next()) {
          OnPacket(w, packet, at);
        }
      }
      if (!updater_.done()) continue;
      if (!drain_end) drain_end = Clock::now() + 5s;
      if (AllDone() || Clock::now() > *drain_end) break;
    }
    close(ep);
    cpu_ms_ = ThreadCpuMs() - cpu_start;
  }

  // Over the updates the updater saw succeed: per update, the slowest watcher's notification
  // and record, measured from the updater's reply. `callbacks` and `cpu_ms` (of the process) are
  // those of the whole run.
  void Report(uint64_t callbacks, double cpu_ms) const {
    const auto& replied = updater_.replied();
    std::vector<int64_t> last_notified, last_recorded, each_notified;
    uint64_t missed = 0, updates = 0;
    for (uint32_t u = 0; u < updates_; ++u) {
      if (!replied[u]) continue;
      ++updates;
      int64_t slowest_note = INT64_MIN, slowest_record = INT64_MIN;
      bool all_notes = true, all_records = true;
      for (size_t w = 0; w < clients_.size(); ++w) {
        const auto note = notified_[w * updates_ + u];
        const auto record = recorded_[w * updates_ + u];
        if (note) {
          const int64_t t = Micros(*note - *replied[u]);
          each_notified.push_back(t);
          slowest_note = std::max(slowest_note, t);
        }
        if (record) slowest_record = std::max(slowest_record, Micros(*record - *replied[u]));
        all_notes = all_notes && note;
        all_records = all_records && record;
        if (!note || !record) ++missed;
      }
      if (all_notes) last_notified.push_back(slowest_note);
      if (all_records) last_recorded.push_back(slowest_record);
    }
    for (auto* v : {&last_notified, &last_recorded, &each_notified}) std::sort(v->begin(), v->end());
    std::vector<int64_t> round_trips = updater_.round_trips();
    std::sort(round_trips.begin(), round_trips.end());
    const auto q = [](const std::vector<int64_t>& v, double at) {
      return static_cast<long long>(Quantile(v, at));
    };
    std::printf(
        "fanout watchers=%zu updates=%llu last_notify_p50_us=%lld last_notify_p99_us=%lld "
        "last_notify_max_us=%lld last_record_p50_us=%lld last_record_p99_us=%lld "
        "last_record_max_us=%lld notify_p50_us=%lld notify_p99_us=%lld update_p50_us=%lld "
        "update_p99_us=%lld missed=%llu errors=%llu notifications=%llu records=%llu "
        "coalesced=%llu unannounced=%llu stray_notifications=%llu empty_fetches=%llu "
        "callbacks_per_update=%.0f cpu_ms_per_update=%.1f reader_cpu_ms_per_update=%.1f\n",
        clients_.size(), static_cast<unsigned long long>(updates), q(last_notified, 0.5),
        q(last_notified, 0.99), q(last_notified, 1.0), q(last_recorded, 0.5),
        q(last_recorded, 0.99), q(last_recorded, 1.0), q(each_notified, 0.5),
        q(each_notified, 0.99), q(round_trips, 0.5), q(round_trips, 0.99),
        static_cast<unsigned long long>(missed),
        static_cast<unsigned long long>(errors_ + updater_.errors()),
        static_cast<unsigned long long>(notifications_), static_cast<unsigned long long>(records_),
        static_cast<unsigned long long>(coalesced_), static_cast<unsigned long long>(unannounced_),
        static_cast<unsigned long long>(stray_), static_cast<unsigned long long>(empty_),
        updates ? static_cast<double>(callbacks) / static_cast<double>(updates) : 0.0,
        updates ? cpu_ms / static_cast<double>(updates) : 0.0,
        updates ? cpu_ms_ / static_cast<double>(updates) : 0.0);
  }

 private:
  struct Watcher {
    Inbox inbox;
    bool fetching = false;
    bool again = false;        // notified while fetching: one more fetch sequence
    uint32_t next_note = 0;    // updates below it are credited with a notification
    uint32_t last_credit = 0;  // the first update the latest crediting notification stood for
    uint32_t next_record = 0;  // updates below it have their record
  };
  using Stamp = std::optional<Clock::time_point>;

  Stamp& notified(uint32_t w, uint32_t u) { return notified_[w * updates_ + u]; }
  Stamp& recorded(uint32_t w, uint32_t u) { return recorded_[w * updates_ + u]; }

  void Fetch(uint32_t w) {
    state_[w].fetching = true;
    if (!clients_[w].Send(fetch_)) ++errors_;
  }

  void OnPacket(uint32_t w, std::span<const std::byte> packet, Clock::time_point at) {
    Watcher& s = state_[w];
    const uint32_t command = U32At(packet, 20);
    if (command == kNotification) {
      ++notifications_;
      // A notification stands for the updates sent before it arrived and not yet credited.
      const uint32_t sent = updater_.sent();
      uint32_t u = s.next_note;
      for (; u < sent && updater_.sent_at(u) < at; ++u) notified(w, u) = at;
      if (u > s.next_note) {
        s.last_credit = s.next_note;
        s.next_note = u;
      } else if (s.next_note - s.last_credit >= 2 && s.next_record < s.next_note) {
        // Nothing new, but the one before was credited with more than one update: it was late
        // for the newest of them, which this one announces.
        s.last_credit = s.next_note - 1;
        notified(w, s.last_credit) = at;
      } else {
        ++stray_;
      }
      if (s.fetching) {
        s.again = true;
      } else {
        Fetch(w);
      }
      return;
    }
    if (!s.fetching) {
      ++errors_;  // only fetches are asked for
      return;
    }
    if (command == kChangeRecord) {
      OnRecord(w, packet.subspan(U32At(packet, 8)), at);
      Fetch(w);  // on until status 14
      return;
    }
    s.fetching = false;
    if (command != 0 || packet.size() < 32 || U32At(packet, 24) != kNoChange) {
      ++errors_;
      return;
    }
    ++empty_;
    if (s.again) {
      s.again = false;
      Fetch(w);
      return;
    }
    // Every announced update is fetched by now: a credit that no record backs belonged to a
    // later notification.
    for (uint32_t u = s.next_record; u < s.next_note; ++u) notified(w, u).reset();
    s.next_note = s.next_record;
    s.last_credit = std::min(s.last_credit, s.next_note);
  }

  void OnRecord(uint32_t w, std::span<const std::byte> data, Clock::time_point at) {
    Watcher& s = state_[w];
    ++records_;
    if (data.size() < kTagInRecord + 8 || U32At(data, kTagInRecord) != kTagMark) {
      ++errors_;  // nothing else changes the group
      return;
    }
    const uint32_t u = U32At(data, kTagInRecord + 4);
    if (u >= updater_.sent() || u < s.next_record) {
      ++errors_;  // never sent, or a record again or out of order
      return;
    }
    coalesced_ += u - s.next_record;
    for (uint32_t v = s.next_record; v <= u; ++v) recorded(w, v) = at;
    s.next_record = u + 1;
    if (s.next_note <= u) {  // the record came before its notification
      unannounced_ += u + 1 - s.next_note;
      for (uint32_t v = s.next_note; v <= u; ++v) notified(w, v) = at;
      s.next_note = s.last_credit = u + 1;
    }
  }

  bool AllDone() const {
    const uint32_t sent = updater_.sent();
    for (const Watcher& s : state_) {
      if (s.fetching || s.next_record < sent) return false;
    }
    return true;
  }

  std::vector<TestClient> clients_;
  const FanoutUpdater& updater_;
  const uint32_t updates_;
  const Bytes fetch_ = FetchChangeRequest();
  std::vector<Watcher> state_;
  std::vector<Stamp> notified_, recorded_;  // [watcher * updates + update]
  uint64_t errors_ = 0, notifications_ = 0, records_ = 0, coalesced_ = 0, unannounced_ = 0,
           stray_ = 0, empty_ = 0;
  double cpu_ms_ = 0;  // of the reading thread
};

void FanoutRun(uint16_t port, int watchers, int updates) {
  std::vector<TestClient> clients;
  for (int i = 0; i < watchers; ++i) {
    auto client = AdminSession(port);
    if (!client || Exchange(*client, FetchGroupRequest(kEditGroup)).command != 8) {
      std::printf("fanout watchers=%d: watcher %d failed to log in or fetch\n", watchers, i);
      return;
    }
    clients.push_back(std::move(*client));
  }
  auto updater_client = AdminSession(port);
  if (!updater_client) {
    std::printf("fanout watchers=%d: the updater failed to log in\n", watchers);
    return;
  }
  FanoutUpdater updater(std::move(*updater_client), updates);
  FanoutWatchers watching(std::move(clients), updater, updates);
  const uint64_t callbacks_before = platform::PoolCallbackCount();
  const double cpu_before = ProcessCpuMs();
  std::thread reader([&] { watching.Run(); });
  updater.Run();
  reader.join();
  watching.Report(platform::PoolCallbackCount() - callbacks_before, ProcessCpuMs() - cpu_before);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  const bool all = mode == "all";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const int null_fd = open("/dev/null", O_WRONLY);
  SetLogFile(null_fd);  // the server's log lines would drown the figures
  if (all || mode == "echo" || mode == "login" || mode == "fetch") {
    InProcessServer server(&FillFetchGroups);
    if (mode == "echo" || all) {
      for (int n : {1, 16, 64, 256}) EchoRun(server.port(), n, seconds);
    }
    if (mode == "login" || all) {
      for (int n : {1, 16}) LoginRun(server.port(), n, seconds);
    }
    if (mode == "fetch" || all) {
      for (int n : {1, 16, 64}) FetchRun(server.port(), n, seconds);
      FetchBurst(server.port(), 64, kGroup, "1.2MiB");
      FetchBurst(server.port(), 64, kBigGroup, "12MiB");
    }
  }
  if (mode == "update" || all) {
    InProcessServer server(&FillEditGroup);
    for (int n : {1, 16, 64}) UpdateRun(server.port(), n, seconds);
  }
  if (mode == "fanout" || all) {
    const int updates = !all && argc > 2 ? std::atoi(argv[2]) : 200;
    const int watchers = !all && argc > 3 ? std::atoi(argv[3]) : 1000;
    InProcessServer server(&FillEditGroup);
    FanoutRun(server.port(), watchers, updates);
  }
  return 0;
}
