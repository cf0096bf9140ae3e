// ping, whoami, sessions, kill, restart: the server and the sessions on it.
#include <algorithm>
#include <chrono>
#include <iomanip>
#include <memory>
#include <iostream>

#include "mvs5ctl/output.h"
#include "mvs5ctl/session.h"
#include "platform/text.h"

namespace ctl {

namespace {

using platform::ToUtf8;

std::string VersionText(const client::Welcome& w) {
  return std::to_string(w.major) + "." + std::to_string(w.minor) + "." + std::to_string(w.build);
}

// Echo needs no login: ping checks that a server answers, not that an account works.
int Ping(const GlobalOptions& options, int count) {
  // Connects without calling Open, so no password is read and no login is sent. The version and
  // text printed come from the welcome data the client holds after Connect.
  auto connected = client::Client::Connect(options.host, options.port,
                                           std::chrono::seconds(options.timeout_seconds));
  if (!connected) return Report("connect", connected.error());
  client::Client& c = *connected;
  // A fixed eight-byte payload; every round trip must return exactly these bytes.
  const std::byte probe[8] = {std::byte{'m'}, std::byte{'v'}, std::byte{'s'}, std::byte{'5'},
                              std::byte{'p'}, std::byte{'i'}, std::byte{'n'}, std::byte{'g'}};
  json times = json::array();
  for (int i = 0; i < count; ++i) {
    // Each timing covers one Echo request and its reply on the already open connection, not the
    // connect itself.
    const auto start = std::chrono::steady_clock::now();
    auto echoed = c.Echo(probe);
    if (!echoed) return Report("echo", echoed.error());
    // A reply of the wrong length, or of the right length with other content, fails as a
    // connection error.
    if (echoed->size() != sizeof probe || !std::equal(echoed->begin(), echoed->end(), probe)) {
      return Fail("echo: the reply does not carry what was sent", ExitConnection);
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    // Stored as JSON numbers so one array serves both output modes; the text loop reads them back
    // with get<double>.
    times.push_back(ms);
  }
  if (options.json) {
    PrintJson({{"host", options.host},
               {"port", options.port},
               {"version", VersionText(c.welcome())},
               {"welcome", ToUtf8(c.welcome().text)},
               {"round_trip_ms", times}});
    return ExitOk;
  }
  std::cout << options.host << " port " << options.port << ": server " << VersionText(c.welcome())
            << ", \"" << ToUtf8(c.welcome().text) << "\"\n";
  for (size_t i = 0; i < times.size(); ++i) {
    // std::fixed and setprecision stay set on std::cout, giving three decimals, such as "0.412
    // ms".
    std::cout << "echo " << i + 1 << ": " << std::fixed << std::setprecision(3)
              << times[i].get<double>() << " ms\n";
  }
  return ExitOk;
}

int WhoAmI(const GlobalOptions& options) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  const client::Login& l = s->login;
  if (options.json) {
    // Rights bit 2 means the account may not create groups, so may_create_groups is that bit
    // negated. The same bit drives the text line below.
    PrintJson({{"name", ToUtf8(l.name)},
               {"uid", l.uid},
               {"session", l.session},
               {"admin", l.admin()},
               {"may_create_groups", (l.rights & 2) == 0},
               {"address", AddressText(l.address)},
               {"server", VersionText(s->client.welcome())}});
    return ExitOk;
  }
  std::cout << ToUtf8(l.name) << " (UID " << l.uid << ")" << (l.admin() ? ", administrator" : "")
            << ((l.rights & 2) != 0 ? ", may not create groups" : "") << "\n"
            << "session " << l.session << " from " << AddressText(l.address) << " on server "
            << VersionText(s->client.welcome()) << "\n";
  return ExitOk;
}

int Sessions(const GlobalOptions& options) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  // The reply carries both the accounts and the sessions. name_of searches the accounts to label
  // each session by UID and returns an empty name when no account matches.
  auto list = s->client.ListUsers();
  if (!list) return Report("list sessions", list.error());
  const auto name_of = [&](uint32_t uid) {
    for (const UserAccount& a : list->users) {
      if (a.uid == uid) return ToUtf8(a.name);
    }
    return std::string();
  };
  if (options.json) {
    json out = json::array();
    for (const client::SessionEntry& e : list->sessions) {
      // "this" is true only for the session running this command.
      out.push_back({{"session", e.number},
                     {"uid", e.uid},
                     {"user", name_of(e.uid)},
                     {"address", AddressText(e.address)},
                     {"client_version", e.version},
                     {"this", e.number == s->login.session}});
    }
    PrintJson(out);
    return ExitOk;
  }
  Table table({"SESSION", "USER", "UID", "ADDRESS", "CLIENT"});
  for (const client::SessionEntry& e : list->sessions) {
    // The caller's own session is marked with '*', which the line printed after the table
    // explains. The client version is shown as three dotted numbers.
    table.Add({std::to_string(e.number) + (e.number == s->login.session ? "*" : ""),
               name_of(e.uid), std::to_string(e.uid), AddressText(e.address),
               std::to_string(e.version[0]) + "." + std::to_string(e.version[1]) + "." +
                   std::to_string(e.version[2])});
  }
  table.Print();
  std::cout << "(* this session)\n";
  return ExitOk;
}

// One request that answers with a status; prints `done` on success.
template <class Call>
int Simple(const GlobalOptions& options, const std::string& what, Call call,
           const std::string& done) {
  // Logs in, sends the one request made by `call` and prints either `done` or {"ok": true}. kill
  // and restart both go through here.
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  // call receives the logged-in client and must return a Result<Done>. On failure, Report picks
  // exit code 1 or 3 from the error's kind.
  client::Result<client::Done> result = call(s->client);
  if (!result) return Report(what, result.error());
  if (options.json) {
    PrintJson({{"ok", true}});
  } else {
    std::cout << done << '\n';
  }
  return ExitOk;
}

}  // namespace

void AddSessionCommands(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  // Option values live in shared_ptrs captured by the callbacks, because the callbacks run inside
  // app.parse after this function has returned. options and exit_code are captured by reference
  // since they live in main throughout the parse.
  auto count = std::make_shared<int>(1);
  auto* ping = app.add_subcommand("ping", "Check that the server answers: welcome and echo round trips (no login)");
  ping->add_option("-c,--count", *count, "Number of echo requests")
      ->capture_default_str()
      ->check(CLI::Range(1, 100000));
  ping->callback([&options, &exit_code, count] { exit_code = Ping(options, *count); });

  app.add_subcommand("whoami", "Log in and show the account, its rights and the session")
      ->callback([&] { exit_code = WhoAmI(options); });

  app.add_subcommand("sessions", "List the logged-in sessions (administrators)")
      ->callback([&] { exit_code = Sessions(options); });

  auto session = std::make_shared<uint32_t>(0);
  auto* kill = app.add_subcommand("kill", "End a logged-in session (administrators)");
  // A required positional; text that does not convert to the unsigned number is a parse error.
  kill->add_option("SESSION", *session, "Session number, as `sessions` lists it")->required();
  kill->callback([&options, &exit_code, session] {
    // The parsed number is copied once, so the request lambda and both messages use the same
    // value.
    const uint32_t n = *session;
    exit_code = Simple(
        options, "end session " + std::to_string(n),
        [n](client::Client& c) { return c.KillSession(n); },
        "session " + std::to_string(n) + " ended");
  });

  app.add_subcommand("restart", "Restart the server's service (administrators; service mode only)")
      ->callback([&] {
        // Success means only that the server accepted the request, so the message says the restart
        // started, not that it finished.
        exit_code = Simple(
            options, "restart", [](client::Client& c) { return c.RestartService(); },
            "restart started");
      });
}

}  // namespace ctl
