// What most subcommands share: the password, the logged-in connection, errors turned into exit
// codes, and groups, macros and accounts named on the command line.
#pragma once

#include <optional>
#include <string>

#include "client/client.h"
#include "mvs5ctl/commands.h"

namespace ctl {

// Prints "mvs5ctl: <what>: <error>" on stderr and returns the exit code for the error: 1 when the
// server refused, 3 otherwise.
int Report(const std::string& what, const client::Error& error);
// Prints "mvs5ctl: <text>" on stderr and returns `code`.
int Fail(const std::string& text, int code);

// A password from `file` (its first line) when one is given, else from the environment
// `variable`, else from a prompt on the terminal without echo; never from the command line,
// where other users could read it. nullopt, with the cause printed, when none can be had.
std::optional<std::u16string> ReadPassword(const char* prompt, const std::string& file,
                                           const char* variable);

// A logged-in client; nullopt with `exit_code` set (and the cause printed) on failure.
struct Session {
  client::Client client;
  client::Login login;
};
std::optional<Session> Open(const GlobalOptions& options, int& exit_code);

// The group that `named` names: a braced GUID, or else an exact name. nullopt with `exit_code`
// set (1: no such group, or the server refused the list) and the cause printed.
std::optional<client::GroupSummary> FindGroup(client::Client& client, const std::string& named,
                                              int& exit_code);

// A macro path "GROUP/{GUID}/{GUID}...": the group as FindGroup takes it, then the macros from
// the top level down by their braced GUIDs (macros have no names; `tree` shows the GUIDs).
// Only the group is looked up; the server checks the macros when the path is used.
std::optional<client::Path> FindPath(client::Client& client, const std::string& path,
                                     int& exit_code);

// The account that `named` names: its exact name, or else its UID in decimal. nullopt with
// `exit_code` set (1) and the cause printed.
std::optional<UserAccount> FindUser(const client::UserList& users, const std::string& named,
                                    int& exit_code);

}  // namespace ctl
