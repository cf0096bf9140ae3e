// users, user add, user update, user delete: the server's accounts (administrators only).
#include <iostream>
#include <memory>

#include "mvs5ctl/output.h"
#include "mvs5ctl/session.h"
#include "platform/text.h"

namespace ctl {

namespace {

using platform::ToUtf8;

// Implements the administrator commands over a session from Open: users lists accounts with their
// live session counts, and user add, update and delete change one account. Each changing command
// finds the account with ListUsers and FindUser. Add and update read the list again after the
// change, so the UID and flags they print are what the server stored, not what was sent. Every
// command returns an exit code: ExitOk, ExitUsage when no new password could be read, or whatever
// Open, Report or FindUser leave in code. AddUserCommands binds each subcommand to its own
// UserOptions, which AddFlagOptions fills differently for add and update.
int Users(const GlobalOptions& options) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto list = s->client.ListUsers();
  if (!list) return Report("list users", list.error());
  // Counts the listed sessions that belong to uid, making one full pass per call; e.g. sessions
  // for UIDs 5, 7 and 5 give 2 for UID 5 and 0 for a UID with none.
  const auto sessions_of = [&](uint32_t uid) {
    size_t n = 0;
    for (const auto& e : list->sessions) n += e.uid == uid;
    return n;
  };
  // Passwords come with the list; they are never printed.
  if (options.json) {
    json out = json::array();
    for (const UserAccount& a : list->users) {
      // The flag bit forbids creating groups, so may_create_groups is its inverse: a clear bit
      // prints true.
      out.push_back({{"uid", a.uid},
                     {"name", ToUtf8(a.name)},
                     {"admin", (a.flags & UserAdmin) != 0},
                     {"may_create_groups", (a.flags & UserNoGroupCreate) == 0},
                     {"sessions", sessions_of(a.uid)}});
    }
    PrintJson(out);
    return ExitOk;
  }
  Table table({"UID", "NAME", "FLAGS", "SESSIONS"});
  for (const UserAccount& a : list->users) {
    table.Add({std::to_string(a.uid), ToUtf8(a.name), UserFlagsText(a.flags),
               std::to_string(sessions_of(a.uid))});
  }
  table.Print();
  return ExitOk;
}

// CLI11 fills these from the command line; rename, no_admin, group_create and new_password are
// only registered for update, so add leaves them at their defaults, and delete uses only user.
struct UserOptions {
  std::string user;  // add: the new name; update, delete: name or UID
  std::string rename;
  bool admin = false, no_admin = false, no_group_create = false, group_create = false;
  bool new_password = false;
  std::string new_password_file;
};

// Reads from new_password_file when given, else from MVS5_NEW_PASSWORD, else from a prompt; an
// empty optional means none could be read, and both callers then exit with ExitUsage.
std::optional<std::u16string> NewPassword(const UserOptions& u) {
  return ReadPassword("New password for the account: ", u.new_password_file,
                      "MVS5_NEW_PASSWORD");
}

int AddUser(const GlobalOptions& options, const UserOptions& u) {
  int code = ExitOk;
  // Asked before the login prompt so that the two prompts come in a clear order.
  auto password = NewPassword(u);
  if (!password) return ExitUsage;
  auto s = Open(options, code);
  if (!s) return code;
  UserAccount account;
  account.name = platform::ToUtf16(u.user);
  account.password = *password;
  // Only the two bits the add options can set; with neither flag the account starts as a
  // non-administrator that may create groups.
  account.flags = (u.admin ? UserAdmin : 0) | (u.no_group_create ? UserNoGroupCreate : 0);
  if (auto added = s->client.AddUser(account); !added) return Report("add user " + u.user, added.error());
  // AddUser reports only success, so the list is read back and searched by the new name to learn
  // the UID the server assigned.
  auto list = s->client.ListUsers();
  if (!list) return Report("list users", list.error());
  auto created = FindUser(*list, u.user, code);
  if (!created) return code;
  if (options.json) {
    PrintJson({{"uid", created->uid}, {"name", ToUtf8(created->name)}, {"flags", created->flags}});
  } else {
    std::cout << "added " << u.user << " with UID " << created->uid << " ("
              << UserFlagsText(created->flags) << ")\n";
  }
  return ExitOk;
}

int UpdateUser(const GlobalOptions& options, const UserOptions& u) {
  int code = ExitOk;
  std::optional<std::u16string> password;
  // Without --password or --new-password-file no password is read, and the one from the list is
  // sent back unchanged.
  if (u.new_password || !u.new_password_file.empty()) {
    password = NewPassword(u);
    if (!password) return ExitUsage;
  }
  auto s = Open(options, code);
  if (!s) return code;
  auto list = s->client.ListUsers();
  if (!list) return Report("list users", list.error());
  auto account = FindUser(*list, u.user, code);
  if (!account) return code;
  // The update replaces the whole account: what is not changed is sent as it is, the password
  // included (the list carries it).
  if (!u.rename.empty()) account->name = platform::ToUtf16(u.rename);
  if (password) account->password = *password;
  // Each pair sets and clears the same bit; CLI11 rejects using both options of a pair, so at most
  // one of each pair changes the flags.
  if (u.admin) account->flags |= UserAdmin;
  if (u.no_admin) account->flags &= ~UserAdmin;
  if (u.no_group_create) account->flags |= UserNoGroupCreate;
  if (u.group_create) account->flags &= ~UserNoGroupCreate;
  if (auto updated = s->client.UpdateUser(*account); !updated) {
    return Report("update user " + u.user, updated.error());
  }
  auto now = s->client.ListUsers();
  if (!now) return Report("list users", now.error());
  // Looked up by UID rather than by u.user, because after a rename the old name no longer matches.
  auto stored = FindUser(*now, std::to_string(account->uid), code);
  if (!stored) return code;
  if (options.json) {
    PrintJson({{"uid", stored->uid}, {"name", ToUtf8(stored->name)}, {"flags", stored->flags}});
  } else {
    std::cout << "updated UID " << stored->uid << ": " << ToUtf8(stored->name) << " ("
              << UserFlagsText(stored->flags) << ")\n";
  }
  return ExitOk;
}

int DeleteUser(const GlobalOptions& options, const UserOptions& u) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto list = s->client.ListUsers();
  if (!list) return Report("list users", list.error());
  // USER may be a name or a UID; the delete is sent by the UID FindUser resolved.
  auto account = FindUser(*list, u.user, code);
  if (!account) return code;
  if (auto deleted = s->client.DeleteUser(account->uid); !deleted) {
    return Report("delete user " + u.user, deleted.error());
  }
  if (options.json) {
    PrintJson({{"deleted", account->uid}});
  } else {
    std::cout << "deleted " << ToUtf8(account->name) << " (UID " << account->uid
              << "), ended its sessions and removed the closed groups only it could use\n";
  }
  return ExitOk;
}

// With update false only --admin, --no-group-create and --new-password-file exist; update also
// adds the opposite flags, --rename and --password.
void AddFlagOptions(CLI::App* cmd, UserOptions& u, bool update) {
  auto* admin = cmd->add_flag("--admin", u.admin, "Make the account an administrator");
  auto* no_create =
      cmd->add_flag("--no-group-create", u.no_group_create, "The account may not create groups");
  cmd->add_option("--new-password-file", u.new_password_file,
                  "Read the account's password from this file (else MVS5_NEW_PASSWORD, else a "
                  "prompt)");
  if (!update) return;
  // excludes makes CLI11 reject --admin together with --no-admin, and likewise --no-group-create
  // with --group-create.
  cmd->add_flag("--no-admin", u.no_admin, "Take the administrator right away")->excludes(admin);
  cmd->add_flag("--group-create", u.group_create, "Allow the account to create groups")
      ->excludes(no_create);
  cmd->add_option("--rename", u.rename, "New account name");
  cmd->add_flag("--password", u.new_password,
                "Set a new password (from MVS5_NEW_PASSWORD or a prompt); kept otherwise");
}

}  // namespace

void AddUserCommands(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  app.add_subcommand("users", "List the accounts (administrators); passwords are never shown")
      ->callback([&] { exit_code = Users(options); });

  auto* user = app.add_subcommand("user", "Add, update or delete an account (administrators)");
  // Exactly one of add, update or delete must follow user.
  user->require_subcommand(1);

  // Each callback holds its shared_ptr by value, so the options CLI11 writes into outlive this
  // function; options and exit_code are captured by reference and must outlive parsing.
  auto add = std::make_shared<UserOptions>();
  auto* add_cmd = user->add_subcommand("add", "Add an account");
  add_cmd->add_option("NAME", add->user, "Account name (exact, case-sensitive)")->required();
  AddFlagOptions(add_cmd, *add, false);
  add_cmd->callback([&options, &exit_code, add] { exit_code = AddUser(options, *add); });

  auto update = std::make_shared<UserOptions>();
  auto* update_cmd = user->add_subcommand(
      "update", "Change an account's name, password or rights; what is not given stays");
  update_cmd->add_option("USER", update->user, "Account name or UID")->required();
  AddFlagOptions(update_cmd, *update, true);
  update_cmd->callback([&options, &exit_code, update] { exit_code = UpdateUser(options, *update); });

  auto remove = std::make_shared<UserOptions>();
  auto* delete_cmd = user->add_subcommand(
      "delete", "Delete an account: ends its sessions and removes the closed groups only it used");
  delete_cmd->add_option("USER", remove->user, "Account name or UID")->required();
  delete_cmd->callback([&options, &exit_code, remove] { exit_code = DeleteUser(options, *remove); });
}

}  // namespace ctl
