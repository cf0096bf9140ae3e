// mvs5ctl end to end: the real tool against the real server.
#include <signal.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string_view>

#include "client/client.h"
#include "ctl_runner.h"
#include "platform/text.h"
#include "support/server_process.h"

namespace {

using ctl_test::CtlProcess;
using ctl_test::CtlResult;
using ctl_test::Env;
using nlohmann::json;
using platform::Guid;
using platform::GuidToString;
using testing_support::ServerProcess;

// The tool takes its password from MVS5_PASSWORD. OwnerCode is the password Admin() and the suite
// setup log in with, and pw is the one the setup gives Carol. Commands without --user act as
// Admin, as the whoami checks show.
const Env kAdmin = {{"MVS5_PASSWORD", "OwnerCode"}};
const Env kCarol = {{"MVS5_PASSWORD", "pw"}};

// Opens a session on the IPv4 loopback and logs in as `name`. Each failure is recorded as a test
// failure, with the client's description of the error.
client::Client Connect(uint16_t port, std::u16string_view name, std::u16string_view password) {
  auto c = client::Client::Connect("127.0.0.1", port);
  EXPECT_TRUE(c) << c.error().Describe();
  auto login = c->LogIn(name, password);
  EXPECT_TRUE(login) << login.error().Describe();
  return std::move(*c);
}

// A byte view of the characters only, with no terminating NUL. So "leaf" makes a 4-byte macro,
// which the tree test reads back as "4 bytes".
std::span<const std::byte> Bytes(std::string_view text) { return std::as_bytes(std::span(text)); }

// Every macro gets a fresh GUID. Inserting at -1 puts each child after those already there, so
// children keep the order of `children`; the tree test relies on this when it reads them depth
// first.
std::unique_ptr<CMVS5Macro> Macro(const std::string& data,
                                  std::vector<std::unique_ptr<CMVS5Macro>> children = {}) {
  auto m = std::make_unique<CMVS5Macro>();
  m->set_guid(platform::NewGuid());
  m->SetData(Bytes(data));
  for (auto& c : children) m->InsertChild(std::move(c), -1);
  return m;
}

// Gathers one or two macros into a vector, because a braced list cannot hold unique_ptr:
// initializer_list elements are const and cannot be moved from. A null `b` is left out.
std::vector<std::unique_ptr<CMVS5Macro>> List(std::unique_ptr<CMVS5Macro> a,
                                              std::unique_ptr<CMVS5Macro> b = nullptr) {
  std::vector<std::unique_ptr<CMVS5Macro>> out;
  out.push_back(std::move(a));
  if (b) out.push_back(std::move(b));
  return out;
}

// Creates a group named `name` with `macros` at the top level; returns its GUID.
Guid MakeGroup(client::Client& c, const std::u16string& name,
               std::vector<std::unique_ptr<CMVS5Macro>> macros) {
  const Guid guid = platform::NewGuid();
  auto created = c.CreateGroup(guid, name);
  EXPECT_TRUE(created) << created.error().Describe();
  for (const auto& m : macros) {
    // A path holding only the group GUID addresses the group's top level, and -1 appends, so
    // `macros` land in their given order.
    auto added = c.AddMacro({guid}, -1, *m);
    EXPECT_TRUE(added) << added.error().Describe();
  }
  return guid;
}

// One server serves the whole suite, so groups and accounts made by one test remain for the next.
// Each test works on group and account names that no other test uses, apart from Admin and Carol.
class CtlTest : public ::testing::Test {
 protected:
  // Starts the server once and adds Carol through an Admin session. Carol gets no administrator
  // rights, and the refusal, groups and import tests depend on that.
  static void SetUpTestSuite() {
    server_ = new ServerProcess();
    ASSERT_TRUE(server_->StartAndWaitReady());
    client::Client admin = Connect(server_->port(), u"Admin", u"OwnerCode");
    UserAccount carol;
    carol.name = u"Carol";
    carol.password = u"pw";
    ASSERT_TRUE(admin.AddUser(carol));
  }
  // Stops the server before deleting it, so the process ends before its handle goes away.
  static void TearDownTestSuite() {
    server_->Stop();
    delete server_;
    server_ = nullptr;
  }

  static uint16_t port() { return server_->port(); }
  // Puts --port first, as a global option ahead of the subcommand, so every run targets the
  // suite's server. Tests that need another port, or none, build their arguments themselves.
  static std::vector<std::string> With(std::vector<std::string> args) {
    args.insert(args.begin(), {"--port", std::to_string(port())});
    return args;
  }
  // Runs the tool to its end with Admin's password unless `env` says otherwise; `input` becomes
  // its standard input.
  static CtlResult Ctl(std::vector<std::string> args, const Env& env = kAdmin,
                       const std::string& input = "") {
    return ctl_test::RunCtl(With(std::move(args)), env, input);
  }
  // A fresh Admin session on each call. The lock tests need several sessions of the same account
  // so they can tell whose lock is whose.
  static client::Client Admin() { return Connect(port(), u"Admin", u"OwnerCode"); }

  static ServerProcess* server_;
};

ServerProcess* CtlTest::server_ = nullptr;

TEST_F(CtlTest, RefusalsGiveTheServersStatusOnStderrAndExitCodeOne) {
  client::Client admin = Admin();
  MakeGroup(admin, u"Refusals", {});
  struct Case {
    std::vector<std::string> args;
    Env env;
    std::string text;  // on stderr
  };
  // Each case gives arguments, an environment and a fragment expected on stderr. "status N"
  // carries the server's refusal code. Carol, who is no administrator, gets 16 for administrative
  // commands, but a group she may not see is reported as missing, whether --user comes before or
  // after the subcommand. The GUID in the access case names no group.
  const Case cases[] = {
      {{"whoami"}, {{"MVS5_PASSWORD", "wrong"}}, "status 4"},
      {{"--user", "Carol", "users"}, kCarol, "status 16"},
      {{"--user", "Carol", "sessions"}, kCarol, "status 16"},
      {{"--user", "Carol", "kill", "1"}, kCarol, "status 16"},
      {{"--user", "Carol", "restart"}, kCarol, "status 16"},
      {{"--user", "Carol", "user", "delete", "Admin"}, kCarol, "status 16"},
      {{"--user", "Carol", "access", "Refusals"}, kCarol, "no group Refusals"},
      {{"access", "Refusals", "--user", "Carol"}, kCarol, "no group Refusals"},
      {{"--user", "Carol", "export", "Default Group"}, kCarol, "status 16"},
      {{"tree", "No such group"}, kAdmin, "no group No such group"},
      {{"export", "No such group"}, kAdmin, "no group No such group"},
      {{"access", "{00000000-0000-0000-0000-000000000001}"}, kAdmin, "no group"},
      {{"restart"}, kAdmin, "status 9: Server is not run as Windows service"},
      {{"kill", "999999"}, kAdmin, "status 9: Session with specified UID not found"},
      {{"user", "delete", "Admin"}, kAdmin, "status 9: Cannot delete current user"},
      {{"user", "delete", "Nobody"}, kAdmin, "no account Nobody"},
  };
  // A refusal must exit 1 and leave stdout empty. Usage errors and connection failures have their
  // own codes, tested next.
  for (const Case& c : cases) {
    const CtlResult r = Ctl(c.args, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.text << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << c.text;
  }
}

TEST_F(CtlTest, UsageAndConnectionFailuresHaveTheirOwnExitCodes) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int code;
  };
  // The cases against this port expect exit 3, the code for a connection that cannot be made.
  const uint16_t closed = testing_support::FreePort();
  // The exit-2 cases are usage errors: no subcommand, an unknown one, kill without a session or
  // with a non-numeric one, access set with nothing to change, an empty MVS5_PASSWORD (which the
  // runner removes from the environment), and an unreadable password file.
  const Case cases[] = {
      {{}, kAdmin, 2},
      {{"frobnicate"}, kAdmin, 2},
      {{"kill"}, kAdmin, 2},
      {{"kill", "many"}, kAdmin, 2},
      {{"--port", std::to_string(port()), "access", "set", "G"}, kAdmin, 2},  // nothing to change
      {{"--port", std::to_string(port()), "whoami"}, {{"MVS5_PASSWORD", ""}}, 2},  // no password
      {{"--port", std::to_string(port()), "--password-file", "/nonexistent", "whoami"}, kAdmin, 2},
      {{"--port", std::to_string(closed), "groups"}, kAdmin, 3},
      {{"--port", std::to_string(closed), "ping"}, kAdmin, 3},
  };
  for (const Case& c : cases) {
    const CtlResult r = ctl_test::RunCtl(c.args, c.env);
    EXPECT_EQ(r.exit_code, c.code) << testing::PrintToString(c.args) << "\n" << r.err;
  }
}

TEST_F(CtlTest, HelpListsEverySubcommandAndTheirOptions) {
  const CtlResult top = ctl_test::RunCtl({"--help"});
  EXPECT_EQ(top.exit_code, 0);
  // --help needs no server and no password, so it runs without --port. Each subcommand and each
  // global option must appear in the text.
  for (const char* word : {"ping", "whoami", "groups", "tree", "export", "import", "users", "user",
                           "sessions", "kill", "restart", "access", "lock", "unlock", "watch",
                           "datafile", "--host", "--port", "--user", "--password-file", "--json"}) {
    EXPECT_NE(top.out.find(word), std::string::npos) << word;
  }
  const CtlResult version = ctl_test::RunCtl({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // rfind from position 0 can only match at the start, so this checks that the output begins with
  // the prefix.
  EXPECT_EQ(version.out.rfind("mvs5ctl 5.", 0), 0u) << version.out;

  // A subcommand's help lists its own options together with the global ones.
  const CtlResult set = ctl_test::RunCtl({"access", "set", "--help"});
  EXPECT_EQ(set.exit_code, 0);
  for (const char* word : {"--open", "--closed", "--read-only", "--writable", "--owner", "--grant",
                           "--deny", "--remove", "--clear", "--host", "--password-file", "--json"}) {
    EXPECT_NE(set.out.find(word), std::string::npos) << word;
  }
}

TEST_F(CtlTest, PasswordComesFromAFileOrTheEnvironment) {
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "pw", "OwnerCode\n");
  // The environment holds a wrong password, so success shows the file is preferred. The newline
  // written at the end of the file is not taken as part of the password.
  const CtlResult from_file =
      Ctl({"--password-file", dir / "pw", "--json", "whoami"}, {{"MVS5_PASSWORD", "wrong"}});
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_EQ(from_file.Json()["name"], "Admin");

  // --json works after the subcommand as well as before it, and the reported address is the
  // loopback the tool connected from.
  const CtlResult carol = Ctl({"--user", "Carol", "whoami", "--json"}, kCarol);
  ASSERT_EQ(carol.exit_code, 0) << carol.err;
  const json who = carol.Json();
  EXPECT_EQ(who["name"], "Carol");
  EXPECT_EQ(who["admin"], false);
  EXPECT_EQ(who["address"], "127.0.0.1");
}

TEST_F(CtlTest, PingAnswersWithoutAnAccountOverIpv4AndIpv6) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    // The empty value removes MVS5_PASSWORD, so ping must work with no account. -c 3 yields three
    // round-trip times, once over IPv4 and once over IPv6 loopback.
    const CtlResult r = ctl_test::RunCtl(
        {"--host", host, "--port", std::to_string(port()), "ping", "-c", "3", "--json"},
        {{"MVS5_PASSWORD", ""}});
    ASSERT_EQ(r.exit_code, 0) << host << r.err;
    const json j = r.Json();
    EXPECT_EQ(j["round_trip_ms"].size(), 3u);
    EXPECT_EQ(j["version"].get<std::string>().substr(0, 4), "5.0.");
  }
}

TEST_F(CtlTest, SessionsListsEveryLoggedInSessionAndKillEndsOne) {
  client::Client carol = Connect(port(), u"Carol", u"pw");
  auto me = carol.Echo({});  // a round trip: the login is complete
  ASSERT_TRUE(me);
  const CtlResult listed = Ctl({"sessions", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  uint32_t carol_session = 0;
  int own = 0;
  // carol_session stays 0 when no listed session belongs to Carol. "this" marks the listing tool's
  // own session, and exactly one entry may carry it.
  for (const json& s : listed.Json()) {
    if (s["user"] == "Carol") carol_session = s["session"];
    own += s["this"].get<bool>();
  }
  EXPECT_EQ(own, 1);
  ASSERT_NE(carol_session, 0u);

  // Ending Carol's session closes its connection, so the client's next request fails with a
  // connection error rather than a server status.
  const CtlResult killed = Ctl({"kill", std::to_string(carol_session)});
  EXPECT_EQ(killed.exit_code, 0) << killed.err;
  // The ended session's connection closes.
  auto after = carol.ListGroups();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, client::Error::Kind::Connection);
}

TEST_F(CtlTest, UserAddUpdateAndDeleteChangeWhoCanLogIn) {
  // MVS5_NEW_PASSWORD supplies the new account's password. With only --no-group-create given, the
  // returned flags are 2.
  const CtlResult added = Ctl({"user", "add", "Dave", "--no-group-create", "--json"},
                              {{"MVS5_PASSWORD", "OwnerCode"}, {"MVS5_NEW_PASSWORD", "first"}});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  EXPECT_EQ(added.Json()["flags"], 2);
  EXPECT_EQ(Ctl({"--user", "Dave", "whoami"}, {{"MVS5_PASSWORD", "first"}}).exit_code, 0);
  // Adding the same name again is refused by the server.
  EXPECT_EQ(Ctl({"user", "add", "Dave"}, {{"MVS5_PASSWORD", "OwnerCode"}, {"MVS5_NEW_PASSWORD", "x"}})
                .exit_code,
            1);

  // Renaming and new rights keep the password...
  const CtlResult renamed = Ctl({"user", "update", "Dave", "--rename", "David", "--admin"});
  // --rename and --admin in one update. The later whoami with the old password "first" shows the
  // password was kept.
  ASSERT_EQ(renamed.exit_code, 0) << renamed.err;
  const CtlResult who = Ctl({"--user", "David", "whoami", "--json"}, {{"MVS5_PASSWORD", "first"}});
  ASSERT_EQ(who.exit_code, 0) << who.err;
  EXPECT_EQ(who.Json()["admin"], true);
  EXPECT_EQ(who.Json()["may_create_groups"], true);  // an administrator may always
  // ...until a new one is set, read from a file here.
  testing_support::TempDir dir;
  testing_support::WriteFile(dir / "new", "second\n");
  // The new password file ends in a newline that is not part of the password. Afterwards only
  // "second" logs David in.
  ASSERT_EQ(Ctl({"user", "update", "David", "--new-password-file", dir / "new"}).exit_code, 0);
  EXPECT_EQ(Ctl({"--user", "David", "whoami"}, {{"MVS5_PASSWORD", "first"}}).exit_code, 1);
  EXPECT_EQ(Ctl({"--user", "David", "whoami"}, {{"MVS5_PASSWORD", "second"}}).exit_code, 0);

  // Neither the JSON nor the text listing may contain a password: not the one just set, and not
  // Admin's.
  const CtlResult users = Ctl({"users", "--json"});
  ASSERT_EQ(users.exit_code, 0);
  EXPECT_EQ(users.out.find("second"), std::string::npos) << "a password was printed";
  EXPECT_EQ(users.out.find("OwnerCode"), std::string::npos) << "a password was printed";
  EXPECT_EQ(Ctl({"users"}).out.find("OwnerCode"), std::string::npos);

  // After the delete, the last valid password no longer logs in, and the tool exits 1.
  ASSERT_EQ(Ctl({"user", "delete", "David"}).exit_code, 0);
  EXPECT_EQ(Ctl({"--user", "David", "whoami"}, {{"MVS5_PASSWORD", "second"}}).exit_code, 1);
}

TEST_F(CtlTest, GroupsListsWhatEachAccountMaySeeWithItsRights) {
  client::Client admin = Admin();
  // Admin creates both groups and so owns them; only the shared one is opened to other accounts.
  const Guid closed = MakeGroup(admin, u"Closed to Carol", {});
  const Guid shared = MakeGroup(admin, u"Read by Carol", {});
  ASSERT_TRUE(admin.ChangeGroupAccess({shared, 3, 1, {}}));  // open, read only

  // Keys the JSON listing by GUID string, so the checks depend neither on order nor on groups left
  // by other tests.
  const auto listed = [&](const Env& env, const std::string& user) {
    std::map<std::string, json> by_guid;
    const CtlResult r = Ctl({"--user", user, "groups", "--json"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const json& g : r.Json()) by_guid[g["guid"]] = g;
    return by_guid;
  };
  auto as_admin = listed(kAdmin, "Admin");
  ASSERT_TRUE(as_admin.count(GuidToString(closed)));
  EXPECT_EQ(as_admin[GuidToString(closed)]["name"], "Closed to Carol");
  EXPECT_EQ(as_admin[GuidToString(closed)]["owner"], true);
  EXPECT_EQ(as_admin[GuidToString(shared)]["write"], true);  // administrators may always write

  auto as_carol = listed(kCarol, "Carol");
  // A closed group is left out of Carol's list entirely, rather than listed without rights.
  EXPECT_FALSE(as_carol.count(GuidToString(closed)));
  ASSERT_TRUE(as_carol.count(GuidToString(shared)));
  EXPECT_EQ(as_carol[GuidToString(shared)]["write"], false);
  EXPECT_EQ(as_carol[GuidToString(shared)]["owner"], false);

  const CtlResult text = Ctl({"--user", "Carol", "groups"}, kCarol);
  // The text form is the name, two spaces, the GUID, two spaces, then the rights word.
  EXPECT_NE(text.out.find("Read by Carol  " + GuidToString(shared) + "  read\n"), std::string::npos)
      << text.out;
}

TEST_F(CtlTest, TreeShowsTheMacrosWithSizesAndLocksOtherSessionsHold) {
  client::Client admin = Admin();
  auto leaf = Macro("leaf");
  const Guid leaf_guid = leaf->guid();
  auto top = Macro("top-level", List(std::move(leaf)));
  const Guid top_guid = top->guid();
  // The group holds top, with leaf as its child, and second at the top level.
  const Guid group = MakeGroup(admin, u"Tree", List(std::move(top), Macro("second")));

  const CtlResult shown = Ctl({"tree", "Tree", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  const json t = shown.Json();
  // The JSON lists macros depth first in preorder: top at depth 1, leaf at depth 2, second at
  // depth 1. Size 9 is the length of "top-level".
  ASSERT_EQ(t["macros"].size(), 3u);
  EXPECT_EQ(t["macros"][0]["guid"], GuidToString(top_guid));
  EXPECT_EQ(t["macros"][0]["depth"], 1);
  EXPECT_EQ(t["macros"][0]["size"], 9);
  EXPECT_EQ(t["macros"][1]["guid"], GuidToString(leaf_guid));
  EXPECT_EQ(t["macros"][1]["depth"], 2);
  EXPECT_EQ(t["macros"][2]["depth"], 1);
  // Without --locks, no entry carries a "locked" key.
  EXPECT_FALSE(t["macros"][0].contains("locked"));

  // The text form indents by depth; the group can be named by its GUID as well.
  const CtlResult text = Ctl({"tree", GuidToString(group)});
  ASSERT_EQ(text.exit_code, 0);
  // leaf, at depth 2, is indented by four spaces (two per level) and shows its 4 data bytes.
  EXPECT_NE(text.out.find("\n    " + GuidToString(leaf_guid) + "  4 bytes"), std::string::npos)
      << text.out;

  client::Client holder = Admin();
  // Another Admin session holds the leaf, so --locks must report leaf as locked and top and
  // second, which nobody holds, as free.
  ASSERT_TRUE(holder.LockMacro({group, top_guid, leaf_guid}, true, false));
  const CtlResult locks = Ctl({"tree", "Tree", "--locks", "--json"});
  ASSERT_EQ(locks.exit_code, 0) << locks.err;
  const json l = locks.Json();
  EXPECT_EQ(l["macros"][0]["locked"], false);
  EXPECT_EQ(l["macros"][1]["locked"], true);
  EXPECT_EQ(l["macros"][2]["locked"], false);
  // The probe leaves nothing locked behind: the holder's other session can lock the rest.
  client::Client other = Admin();
  EXPECT_TRUE(other.LockMacro({group, top_guid}, true, false));
}

TEST_F(CtlTest, LockHoldsUntilInterruptedAndUnlockNamesTheWayOut) {
  client::Client admin = Admin();
  auto m = Macro("locked");
  const Guid macro = m->guid();
  const Guid group = MakeGroup(admin, u"Locks", List(std::move(m)));
  // A macro path is the group name, a slash and the macro's GUID.
  const std::string path = "Locks/" + GuidToString(macro);

  // The holder runs in the background. Its stderr line is awaited so the lock exists before admin
  // tries to take it.
  CtlProcess holder(With({"lock", path}), kAdmin);
  ASSERT_TRUE(holder.WaitForErr("holding until interrupted"));
  // While the tool's session holds the macro, the server refuses admin's lock with status 10.
  auto refused = admin.LockMacro({group, macro}, true, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 10u);

  // Unlock from another session cannot free the macro: exit 1, and the message names mvs5ctl kill.
  const CtlResult unlock = Ctl({"unlock", path});
  EXPECT_EQ(unlock.exit_code, 1);
  EXPECT_NE(unlock.err.find("mvs5ctl kill"), std::string::npos) << unlock.err;

  // SIGTERM makes the holder release the lock and exit 0 with "released" on stderr. Admin's lock
  // then succeeds, and admin unlocks again.
  holder.Signal(SIGTERM);
  const CtlResult ended = holder.Finish();
  EXPECT_EQ(ended.exit_code, 0) << ended.err;
  EXPECT_NE(ended.err.find("released"), std::string::npos);
  EXPECT_TRUE(admin.LockMacro({group, macro}, true, false));
  ASSERT_TRUE(admin.LockMacro({group, macro}, false, false));

  // Unlocking a macro nobody holds still exits 0. Locking a GUID that names no macro in the group
  // exits 1.
  const CtlResult free = Ctl({"unlock", path});
  EXPECT_EQ(free.exit_code, 0) << free.err;
  EXPECT_EQ(Ctl({"lock", "Locks/{00000000-0000-0000-0000-000000000001}", "--seconds", "1"}).exit_code, 1);
}

TEST_F(CtlTest, AccessSetChangesFlagsOwnerAndEntries) {
  client::Client admin = Admin();
  const Guid group = MakeGroup(admin, u"Access", {});
  // --open --read-only give flags 3. The owner's UID comes back in the JSON, and the entries keep
  // the order of --grant and --deny.
  const CtlResult set = Ctl({"access", "set", "Access", "--open", "--read-only", "--owner", "Carol",
                             "--grant", "Carol", "--deny", "1", "--json"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  auto access = admin.ReadGroupAccess(group);
  ASSERT_TRUE(access);
  EXPECT_EQ(access->flags, 3u);
  const uint32_t carol = set.Json()["owner"];
  EXPECT_EQ(access->owner, carol);
  const std::vector<client::AccessEntry> expected = {{carol, true}, {1, false}};
  EXPECT_EQ(access->entries, expected);

  // --closed --writable clear the flags to 0. --remove Admin drops the deny entry for UID 1, which
  // shows that Admin's UID is 1.
  ASSERT_EQ(Ctl({"access", "set", "Access", "--closed", "--writable", "--remove", "Admin"}).exit_code, 0);
  access = admin.ReadGroupAccess(group);
  EXPECT_EQ(access->flags, 0u);
  EXPECT_EQ(access->entries, std::vector<client::AccessEntry>({{carol, true}}));

  // Showing access renders the owner and entries by account name and the flags as words.
  const CtlResult shown = Ctl({"access", "Access"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_NE(shown.out.find("Carol"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("closed"), std::string::npos) << shown.out;
  // Granting an account that does not exist is refused with exit 1.
  EXPECT_EQ(Ctl({"access", "set", "Access", "--grant", "Nobody"}).exit_code, 1);
}

TEST_F(CtlTest, WatchPrintsAnotherSessionsChangesInOrder) {
  client::Client admin = Admin();
  const Guid group = MakeGroup(admin, u"Watched", {});
  // --count 5 makes watch exit on its own after five events, so Finish sees exit 0 without a
  // signal. Waiting for "watching" keeps the changes below from happening before the watch is
  // listening.
  CtlProcess watch(With({"watch", "--json", "--count", "5"}), kAdmin);
  ASSERT_TRUE(watch.WaitForErr("watching"));

  auto a = Macro("a");
  auto b = Macro("b");
  const Guid ga = a->guid(), gb = b->guid();
  ASSERT_TRUE(admin.AddMacro({group}, -1, *a));
  ASSERT_TRUE(admin.AddMacro({group}, -1, *b));
  // An update carrying only data; the watch reports its size, which is 2 for "a2".
  CMVS5Macro update;
  update.SetData(Bytes("a2"));
  ASSERT_TRUE(admin.UpdateMacro({group, ga}, update));
  // Moves b under a, appended at -1. The event names both the source path and the target path.
  ASSERT_TRUE(admin.MoveMacro({group, gb}, {group, ga}, -1));
  ASSERT_TRUE(admin.DeleteMacro({group, ga}));

  const CtlResult r = watch.Finish();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<json> lines;
  std::istringstream in(r.out);
  // One JSON object per line, in the order the changes were made.
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  ASSERT_EQ(lines.size(), 5u) << r.out;
  const std::string g = GuidToString(group);
  EXPECT_EQ(lines[0]["kind"], "add");
  EXPECT_EQ(lines[0]["guid"], GuidToString(ga));
  EXPECT_EQ(lines[0]["parent"], g);
  EXPECT_EQ(lines[1]["guid"], GuidToString(gb));
  EXPECT_EQ(lines[2]["kind"], "update");
  EXPECT_EQ(lines[2]["path"], g + "/" + GuidToString(ga));
  EXPECT_EQ(lines[2]["size"], 2);
  EXPECT_EQ(lines[3]["kind"], "move");
  EXPECT_EQ(lines[3]["source"], g + "/" + GuidToString(gb));
  EXPECT_EQ(lines[3]["target"], g + "/" + GuidToString(ga));
  EXPECT_EQ(lines[4]["kind"], "delete");
}

TEST_F(CtlTest, WatchTextLinesNameTheGroupAndStopOnSigint) {
  client::Client admin = Admin();
  // The watch starts before the group exists, so the group's creation is its first line and the
  // macro added to it the second.
  CtlProcess watch(With({"watch"}), kAdmin);
  ASSERT_TRUE(watch.WaitForErr("watching"));
  const Guid group = MakeGroup(admin, u"Named Watch", {});
  ASSERT_TRUE(admin.AddMacro({group}, -1, *Macro("x")));
  // Two lines mean both events arrived. SIGINT then ends the watch with exit 0.
  ASSERT_TRUE(watch.WaitForLines(2));
  watch.Signal(SIGINT);
  const CtlResult r = watch.Finish();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("create group Named Watch " + GuidToString(group)), std::string::npos) << r.out;
  // The add line names the group by name and repeats the index -1 that the request used.
  EXPECT_NE(r.out.find("under Named Watch at -1"), std::string::npos) << r.out;
}

// A group with a bit of everything: root data, nesting, binary data, access entries, an owner.
Guid MakeRichGroup(client::Client& admin, const std::u16string& name) {
  // 300 bytes counting up modulo 256, so the export must carry NUL and high bytes.
  std::string binary(300, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i);
  auto deep = Macro("deep", List(Macro("deeper", List(Macro(binary)))));
  // Six macros: one holds deep (which holds deeper, which holds the binary macro) and sib; two
  // sits beside one. The deepest level is four below the group.
  const Guid group = MakeGroup(admin, name, List(Macro("one", List(std::move(deep), Macro("sib"))),
                                                 Macro("two")));
  // Gives the group's root its own data.
  CMVS5Macro data;
  data.SetData(Bytes("group data"));
  EXPECT_TRUE(admin.UpdateMacro({group}, data));
  // Flags 1 and owner UID 7, with a grant entry for UID 2 and a deny entry for UID 5. The field
  // order matches the groups test.
  client::GroupAccess access{group, 1, 7, {{2, true}, {5, false}}};
  EXPECT_TRUE(admin.ChangeGroupAccess(access));
  return group;
}

TEST_F(CtlTest, ExportThenImportIntoAFreshServerGivesTheSameExport) {
  client::Client admin = Admin();
  MakeRichGroup(admin, u"Exported");
  testing_support::TempDir dir;
  // Exports to a file and keeps its bytes for comparison.
  const CtlResult exported = Ctl({"export", "Exported", "-o", dir / "g.json"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  const std::string first = testing_support::ReadFile(dir / "g.json");
  // A path inside a missing folder cannot be written, and the tool exits 3.
  const CtlResult unwritable = Ctl({"export", "Exported", "-o", dir / "no folder/g.json"});
  EXPECT_EQ(unwritable.exit_code, 3);
  EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
  // Six entries in the flat macro list, nested ones included.
  EXPECT_EQ(json::parse(first)["macros"].size(), 6u);

  // A second, separate server, so the import starts from a store that lacks this group.
  ServerProcess fresh;
  ASSERT_TRUE(fresh.StartAndWaitReady());
  const std::vector<std::string> at = {"--port", std::to_string(fresh.port())};
  // Prepends the fresh server's port, as With does for the suite's server.
  auto in_fresh = [&](std::vector<std::string> args) {
    args.insert(args.begin(), at.begin(), at.end());
    return ctl_test::RunCtl(args, kAdmin);
  };
  const CtlResult imported = in_fresh({"import", dir / "g.json"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  const CtlResult again = in_fresh({"export", "Exported"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // Re-exporting after the import must give the same bytes. So the import keeps GUIDs, data,
  // nesting, access and owner, and export output does not vary between runs.
  EXPECT_EQ(again.out, first);

  // A second import finds the group there and changes nothing.
  const CtlResult twice = in_fresh({"import", dir / "g.json"});
  EXPECT_EQ(twice.exit_code, 1);
  EXPECT_NE(twice.err.find("exists already"), std::string::npos) << twice.err;
  EXPECT_EQ(in_fresh({"export", "Exported"}).out, first);
  fresh.Stop();
}

TEST_F(CtlTest, ImportSplitsSubtreesTooBigForOneRequest) {
  client::Client admin = Admin();
  // Three children of 3 MiB: the top-level macro with its subtree exceeds one request's 8 MiB.
  const std::string big(3 * 1024 * 1024, 'x');
  const Guid group = MakeGroup(admin, u"Big", {});
  // The top macro alone is small; its three large children are added one request each.
  ASSERT_TRUE(admin.AddMacro({group}, -1, *Macro("top")));
  // Built piecewise on the server as well, for the same reason.
  const Guid top_guid = admin.FetchGroup(group)->root->children()[0]->guid();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(admin.AddMacro({group, top_guid}, -1, *Macro(big)));

  testing_support::TempDir dir;
  ASSERT_EQ(Ctl({"export", "Big", "-o", dir / "big.json"}).exit_code, 0);
  // Deleting the path that holds only the group GUID removes the whole group, so the import must
  // create it anew.
  ASSERT_TRUE(admin.DeleteMacro({group}));
  const CtlResult imported = Ctl({"import", dir / "big.json"});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  auto fetched = admin.FetchGroup(group);
  ASSERT_TRUE(fetched);
  ASSERT_EQ(fetched->root->children().size(), 1u);
  ASSERT_EQ(fetched->root->children()[0]->children().size(), 3u);
  // The third child arrives whole, all 3 MiB of it.
  EXPECT_EQ(fetched->root->children()[0]->children()[2]->data_size(), big.size());
}

TEST_F(CtlTest, ImportRefusesBadDocumentsAndUndoesAFailedImport) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string document;
  };
  // A valid group header shared by the cases; each case appends a macro list to it or replaces the
  // document entirely.
  const std::string head =
      R"({"format":"mvs5ctl-group","version":1,"guid":"{11111111-2222-3333-4444-555555555555}",)"
      R"("name":"Bad","open":true,"read_only":false,"owner":1,"access":[],"data":"",)";
  // Each document is refused as invalid input with exit 2: not JSON, a foreign format, a first
  // macro at depth 2 with no parent, empty macro data, a character outside base64, and a malformed
  // GUID.
  const Case cases[] = {
      {"not json", "{"},
      {"other format", R"({"format":"something","version":1})"},
      {"depth jumps", head + R"("macros":[{"depth":2,"guid":"{11111111-2222-3333-4444-555555555556}","data":"eA=="}]})"},
      {"empty data", head + R"("macros":[{"depth":1,"guid":"{11111111-2222-3333-4444-555555555556}","data":""}]})"},
      {"bad base64", head + R"("macros":[{"depth":1,"guid":"{11111111-2222-3333-4444-555555555556}","data":"e!=="}]})"},
      {"bad guid", head + R"("macros":[{"depth":1,"guid":"1111","data":"eA=="}]})"},
  };
  for (const Case& c : cases) {
    testing_support::WriteFile(dir / "doc.json", c.document);
    const CtlResult r = Ctl({"import", dir / "doc.json"});
    EXPECT_EQ(r.exit_code, 2) << c.name << "\n" << r.err;
  }
  // Valid document, but two sibling macros share a GUID: the server refuses the second add, and
  // the group created for the import goes again.
  testing_support::WriteFile(
      dir / "doc.json",
      head + R"("macros":[{"depth":1,"guid":"{11111111-2222-3333-4444-555555555556}","data":"eA=="},)"
             R"({"depth":1,"guid":"{11111111-2222-3333-4444-555555555556}","data":"eA=="}]})");
  // The document itself passes the tool's checks, but the server refuses the second add. The
  // import exits 1 and the group it created is removed, so tree Bad fails.
  const CtlResult r = Ctl({"import", dir / "doc.json"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(Ctl({"tree", "Bad"}).exit_code, 1) << "the partly imported group stayed";
  // Non-administrators cannot import.
  const CtlResult carol = Ctl({"--user", "Carol", "import", dir / "doc.json"}, kCarol);
  EXPECT_EQ(carol.exit_code, 1);
}

}  // namespace
