// groups, tree, access, access set, lock, unlock: browsing groups and their settings, and locks.
#include <iostream>
#include <memory>

#include "mvs5ctl/output.h"
#include "mvs5ctl/session.h"
#include "platform/text.h"

namespace ctl {

namespace {

using platform::GuidToString;
using platform::ToUtf8;

std::string RightsText(uint32_t rights) {
  // Bit 1 means write and bit 2 means owner. For example, 3 gives "read-write,owner", 2 gives
  // "read,owner" and 0 gives "read".
  std::string text = (rights & 1) != 0 ? "read-write" : "read";
  if ((rights & 2) != 0) text += ",owner";
  return text;
}

int Groups(const GlobalOptions& options) {
  int code = ExitOk;
  auto s = Open(options, code);
  // When Open returns no session, it has already stored the exit code in `code`.
  if (!s) return code;
  auto groups = s->client.ListGroups();
  if (!groups) return Report("list groups", groups.error());
  if (options.json) {
    json out = json::array();
    for (const auto& g : *groups) {
      // The booleans come from the same two bits that RightsText reads.
      out.push_back({{"guid", GuidToString(g.guid)},
                     {"name", ToUtf8(g.name)},
                     {"write", (g.rights & 1) != 0},
                     {"owner", (g.rights & 2) != 0}});
    }
    PrintJson(out);
    return ExitOk;
  }
  Table table({"NAME", "GUID", "RIGHTS"});
  for (const auto& g : *groups) table.Add({ToUtf8(g.name), GuidToString(g.guid), RightsText(g.rights)});
  table.Print();
  return ExitOk;
}

// Whether another session holds the lock on the node at `path`. The protocol does not say who
// holds a lock, so the only way to learn whether one is held is to try to take it (and give it
// back at once). nullopt, with the error in `error`, when the attempt is refused otherwise.
std::optional<bool> LockedByOther(client::Client& c, const client::Path& path, bool subtree,
                                  std::optional<client::Error>& error) {
  // The lock is taken for this session and released at once. If the release is refused, the error
  // is passed back and the result is nullopt, even though the lock was taken.
  auto taken = c.LockMacro(path, true, subtree);
  if (taken) {
    auto released = c.LockMacro(path, false, subtree);
    if (!released) error = released.error();
    return released ? std::optional<bool>(false) : std::nullopt;
  }
  // Only a Refused error with status 10 counts as held by another session. Any other refusal or
  // failure is handed back through `error`.
  if (taken.error().kind == client::Error::Kind::Refused && taken.error().status == 10) return true;
  error = taken.error();
  return std::nullopt;
}

struct TreeOptions {
  std::string group;
  bool locks = false;
};

int Tree(const GlobalOptions& options, const TreeOptions& tree) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto summary = FindGroup(s->client, tree.group, code);
  if (!summary) return code;
  auto group = s->client.FetchGroup(summary->guid);
  if (!group) return Report("fetch group " + tree.group, group.error());

  struct Line {
    int depth;
    platform::Guid guid;
    uint32_t size;
    size_t children;
    bool locked;
  };
  std::vector<Line> lines;
  std::optional<client::Error> error;
  // A macro's lock path is the group GUID followed by `below`. Each macro is probed on its own,
  // never with its subtree.
  ForEachMacro(*group->root, [&](const CMVS5Macro& m, int depth, const std::vector<platform::Guid>& below) {
    bool locked = false;
    // After the first error, probing stops. The remaining lines are still collected, but the whole
    // command fails below.
    if (tree.locks && !error) {
      client::Path path{summary->guid};
      path.insert(path.end(), below.begin(), below.end());
      locked = LockedByOther(s->client, path, false, error).value_or(false);
    }
    lines.push_back({depth, m.guid(), m.data_size(), m.children().size(), locked});
  });
  // On a probe error, the collected lines are dropped and nothing is printed.
  if (error) return Report("probe locks (needs write access)", *error);

  if (options.json) {
    json macros = json::array();
    for (const Line& l : lines) {
      // "children" counts only direct children, not the whole subtree.
      json m = {{"depth", l.depth}, {"guid", GuidToString(l.guid)}, {"size", l.size},
                {"children", l.children}};
      if (tree.locks) m["locked"] = l.locked;
      macros.push_back(std::move(m));
    }
    PrintJson({{"guid", GuidToString(summary->guid)},
               {"name", ToUtf8(summary->name)},
               {"data_size", group->root->data_size()},
               {"macros", std::move(macros)}});
    return ExitOk;
  }
  std::cout << ToUtf8(summary->name) << "  " << GuidToString(summary->guid) << "  "
            << group->root->data_size() << " bytes of group data\n";
  for (const Line& l : lines) {
    std::cout << Indent(l.depth) << GuidToString(l.guid) << "  "
              << l.size << " bytes" << (l.locked ? "  locked by another session" : "") << '\n';
  }
  return ExitOk;
}

std::string UserName(const client::UserList& users, uint32_t uid) {
  for (const UserAccount& a : users.users) {
    if (a.uid == uid) return ToUtf8(a.name);
  }
  // An unknown UID gives an empty name, which leaves the USER column blank.
  return "";
}

void PrintAccess(const GlobalOptions& options, const client::GroupSummary& summary,
                 const client::GroupAccess& access, const client::UserList& users) {
  if (options.json) {
    json entries = json::array();
    for (const client::AccessEntry& e : access.entries) {
      entries.push_back({{"uid", e.uid}, {"user", UserName(users, e.uid)}, {"grant", e.grant}});
    }
    PrintJson({{"guid", GuidToString(access.guid)},
               {"name", ToUtf8(summary.name)},
               {"open", (access.flags & 1) != 0},
               {"read_only", (access.flags & 2) != 0},
               {"owner", access.owner},
               {"owner_name", UserName(users, access.owner)},
               {"entries", std::move(entries)}});
    return;
  }
  std::cout << ToUtf8(summary.name) << "  " << GuidToString(access.guid) << "\n"
            << "flags: " << GroupFlagsText(access.flags) << "\n"
            << "owner: " << access.owner << " " << UserName(users, access.owner) << "\n";
  Table table({"UID", "USER", "ACCESS"});
  for (const client::AccessEntry& e : access.entries) {
    table.Add({std::to_string(e.uid), UserName(users, e.uid), e.grant ? "grant" : "deny"});
  }
  table.Print();
}

struct AccessOptions {
  std::string group;
  bool open = false, closed = false, read_only = false, writable = false, clear = false;
  std::string owner;
  std::vector<std::string> grant, deny, remove;
};

bool Setting(const AccessOptions& a) {
  // Any change option counts, including --closed or --writable when the bit they clear is already
  // clear.
  return a.open || a.closed || a.read_only || a.writable || a.clear || !a.owner.empty() ||
         !a.grant.empty() || !a.deny.empty() || !a.remove.empty();
}

int Access(const GlobalOptions& options, const AccessOptions& a, bool set) {
  int code = ExitOk;
  // Checked before connecting, so a command line with nothing to change costs no connection.
  if (set && !Setting(a)) return Fail("access set: nothing to change", ExitUsage);
  auto s = Open(options, code);
  if (!s) return code;
  auto summary = FindGroup(s->client, a.group, code);
  if (!summary) return code;
  auto access = s->client.ReadGroupAccess(summary->guid);
  if (!access) return Report("read access of " + a.group, access.error());
  auto users = s->client.ListUsers();
  if (!users) return Report("list users", users.error());
  if (set) {
    // The settings just read are edited in place, so anything not named on the command line is
    // sent back unchanged.
    client::GroupAccess& g = *access;
    if (a.open) g.flags |= 1;
    if (a.closed) g.flags &= ~1u;
    if (a.read_only) g.flags |= 2;
    if (a.writable) g.flags &= ~2u;
    // Clearing comes before the per-user options, so `--clear --grant bob` leaves bob's entry as
    // the only one.
    if (a.clear) g.entries.clear();
    if (!a.owner.empty()) {
      auto owner = FindUser(*users, a.owner, code);
      // An owner that cannot be found stops the command before anything is sent, leaving the
      // server unchanged.
      if (!owner) return code;
      g.owner = owner->uid;
    }
    // An entry per user: a later option for the same user replaces an earlier entry.
    const auto put = [&](const std::string& named, std::optional<bool> grant) {
      auto user = FindUser(*users, named, code);
      if (!user) return false;
      std::erase_if(g.entries, [&](const client::AccessEntry& e) { return e.uid == user->uid; });
      // nullopt, used for --remove, only erases the entry.
      if (grant) g.entries.push_back({user->uid, *grant});
      return true;
    };
    // The order is remove, then grant, then deny. With `--grant bob --deny bob`, the grant entry
    // is pushed, then erased, and a deny entry replaces it, so bob ends up denied.
    for (const auto& u : a.remove) {
      // A name that cannot be found aborts the whole change; nothing has been sent yet.
      if (!put(u, std::nullopt)) return code;
    }
    for (const auto& u : a.grant) {
      if (!put(u, true)) return code;
    }
    for (const auto& u : a.deny) {
      if (!put(u, false)) return code;
    }
    if (auto changed = s->client.ChangeGroupAccess(g); !changed) {
      return Report("change access of " + a.group, changed.error());
    }
    // The settings are read again so that what gets printed is what the server stored, not the
    // local copy that was sent.
    auto now = s->client.ReadGroupAccess(summary->guid);
    if (!now) return Report("read access of " + a.group, now.error());
    access = std::move(now);
  }
  PrintAccess(options, *summary, *access, *users);
  return ExitOk;
}

struct LockOptions {
  std::string path;
  bool subtree = false;
  int seconds = 0;
};

int Lock(const GlobalOptions& options, const LockOptions& l) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto path = FindPath(s->client, l.path, code);
  if (!path) return code;
  // Signals are caught before the lock is taken, so an interrupt ends the wait loop and the lock
  // is released below instead of the process dying while holding it.
  CatchStopSignals();
  if (auto locked = s->client.LockMacro(*path, true, l.subtree); !locked) {
    return Report("lock " + l.path, locked.error());
  }
  // Locks end with the session that holds them: the lock lasts as long as this program waits.
  std::cerr << "locked " << l.path << (l.subtree ? " with its subtree" : "")
            << (l.seconds > 0 ? "; holding for " + std::to_string(l.seconds) + " s"
                              : "; holding until interrupted")
            << std::endl;
  // The session ID goes out as soon as the lock is held, which lets a script find it with
  // `sessions`.
  if (options.json) PrintJson({{"locked", true}, {"session", s->login.session}});
  // The flush makes that line visible to a reader of stdout while the program is still holding the
  // lock.
  std::cout.flush();
  // With --seconds 0 the deadline equals now but is never consulted, because the loop condition
  // checks for zero first.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(l.seconds);
  auto last_echo = std::chrono::steady_clock::now();
  // Short waits let a stop request or the deadline be noticed promptly. Any failure while waiting
  // ends the command without the explicit release.
  while (!StopRequested() && (l.seconds == 0 || std::chrono::steady_clock::now() < end)) {
    auto waited = s->client.WaitForNotification(std::chrono::milliseconds(200));
    if (!waited) return Report("holding the lock", waited.error());
    // The server ends sessions that stay silent longer than its network timeout.
    if (std::chrono::steady_clock::now() - last_echo > std::chrono::seconds(10)) {
      if (auto echoed = s->client.Echo({}); !echoed) return Report("holding the lock", echoed.error());
      last_echo = std::chrono::steady_clock::now();
    }
  }
  // The release runs both on interruption and on the deadline. If it is refused, the command
  // reports it and exits with that error's code.
  if (auto released = s->client.LockMacro(*path, false, l.subtree); !released) {
    return Report("unlock " + l.path, released.error());
  }
  std::cerr << "released " << l.path << std::endl;
  return ExitOk;
}

int Unlock(const GlobalOptions& options, const LockOptions& l) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto path = FindPath(s->client, l.path, code);
  if (!path) return code;
  std::optional<client::Error> error;
  // Nothing is released here: the probe takes and gives back a lock of this session only. With
  // --subtree, the probe covers the whole subtree.
  const auto locked = LockedByOther(s->client, *path, l.subtree, error);
  // Whenever LockedByOther returns nullopt, it has set `error`, so dereferencing it here is sound.
  if (!locked) return Report("unlock " + l.path, *error);
  // With --json, the result object is printed before the failure message, and text mode prints
  // nothing more.
  if (options.json) PrintJson({{"locked_by_other", *locked}});
  if (*locked) {
    return Fail(l.path + " is locked by another session. A lock belongs to the session that took it "
                "and ends with it: find the session with `mvs5ctl sessions` and end it with "
                "`mvs5ctl kill SESSION`",
                ExitRefused);
  }
  if (!options.json) std::cout << l.path << " is not locked by any other session\n";
  return ExitOk;
}

}  // namespace

void AddGroupCommands(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  // `options` and `exit_code` are captured by reference and must outlive the app's parsing.
  app.add_subcommand("groups", "List the macro groups this account may see")
      ->callback([&] { exit_code = Groups(options); });

  // The option values live in shared storage held by the bindings and the callback, because this
  // function returns before parsing fills them.
  auto tree = std::make_shared<TreeOptions>();
  auto* tree_cmd = app.add_subcommand("tree", "Show a group's macro tree: GUIDs and data sizes");
  tree_cmd->add_option("GROUP", tree->group, "Group name or braced GUID")->required();
  tree_cmd->add_flag("--locks", tree->locks,
                     "Also show which macros another session has locked (needs write access: "
                     "each macro is locked and released at once to find out)");
  tree_cmd->callback([&options, &exit_code, tree] { exit_code = Tree(options, *tree); });

  auto access = std::make_shared<AccessOptions>();
  auto* access_cmd =
      app.add_subcommand("access", "Show a group's access settings (administrators)");
  // GROUP is not required at parse time, which lets `access set GROUP` parse without a GROUP for
  // `access` itself. The callback checks for it instead. Both positionals write the same field.
  access_cmd->add_option("GROUP", access->group, "Group name or braced GUID");
  auto* set = access_cmd->add_subcommand("set", "Change a group's access settings (administrators)");
  set->add_option("GROUP", access->group, "Group name or braced GUID")->required();
  auto* open = set->add_flag("--open", access->open, "Open the group to every user");
  // CLI11 rejects --open and --closed given together, and likewise --read-only with --writable
  // below.
  set->add_flag("--closed", access->closed, "Close the group: only its access list applies")
      ->excludes(open);
  auto* read_only = set->add_flag("--read-only", access->read_only, "Make the group read only");
  set->add_flag("--writable", access->writable, "Make the group writable")->excludes(read_only);
  set->add_option("--owner", access->owner, "New owner (account name or UID)");
  set->add_flag("--clear", access->clear, "Start from an empty access list");
  // These options can be given more than once; each use adds an account to the list.
  set->add_option("--grant", access->grant, "Grant access to this account (name or UID)");
  set->add_option("--deny", access->deny, "Deny access to this account (name or UID)");
  set->add_option("--remove", access->remove, "Remove this account's entry (name or UID)");
  set->callback([&options, &exit_code, access] { exit_code = Access(options, *access, true); });
  access_cmd->callback([&options, &exit_code, access, set] {
    // When `set` was given, its own callback has done the change and printed the result, so this
    // callback does nothing further.
    if (set->parsed()) return;
    if (access->group.empty()) {
      exit_code = Fail("access: GROUP is required", ExitUsage);
      return;
    }
    exit_code = Access(options, *access, false);
  });

  auto lock = std::make_shared<LockOptions>();
  auto* lock_cmd = app.add_subcommand(
      "lock", "Lock a macro and hold the lock until interrupted (or for --seconds)");
  lock_cmd->add_option("PATH", lock->path, "GROUP/{MACRO GUID}/...")->required();
  lock_cmd->add_flag("--subtree", lock->subtree, "Lock the macro's whole subtree");
  lock_cmd->add_option("--seconds", lock->seconds, "Release after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  lock_cmd->callback([&options, &exit_code, lock] { exit_code = Lock(options, *lock); });

  auto unlock = std::make_shared<LockOptions>();
  auto* unlock_cmd = app.add_subcommand(
      "unlock",
      "Check that no other session holds a macro's lock; if one does, say how to end it (a lock "
      "belongs to the session that took it and only that session can release it)");
  unlock_cmd->add_option("PATH", unlock->path, "GROUP/{MACRO GUID}/...")->required();
  unlock_cmd->add_flag("--subtree", unlock->subtree, "The macro's whole subtree");
  unlock_cmd->callback([&options, &exit_code, unlock] { exit_code = Unlock(options, *unlock); });
}

}  // namespace ctl
