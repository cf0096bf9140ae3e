/*
 * Helpers shared by the subcommands. Fail and Report print to stderr and return an exit code.
 * ReadPassword picks a password source, and Open reads the password, connects and logs in, in that
 * order, setting the caller's exit_code at whichever step fails. FindGroup, FindPath and FindUser
 * resolve command-line names against lists from the server, setting exit_code the same way. On
 * nullopt, a caller simply returns the exit_code it passed in.
 */
#include "mvs5ctl/session.h"

#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/text.h"

namespace ctl {

int Fail(const std::string& text, int code) {
  std::cerr << "mvs5ctl: " << text << '\n';
  return code;
}

int Report(const std::string& what, const client::Error& error) {
  // Only an error of kind Refused counts as the server's refusal; every other kind maps to the
  // connection exit code.
  return Fail(what + ": " + error.Describe(),
              error.kind == client::Error::Kind::Refused ? ExitRefused : ExitConnection);
}

namespace {

std::optional<std::string> PromptWithoutEcho(const char* prompt) {
  // The controlling terminal is opened directly, so the prompt works even when stdin and stdout
  // are redirected. When there is no terminal, nullopt makes ReadPassword fail with the usage
  // code.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (tty == nullptr) return std::nullopt;
  const int fd = fileno(tty);
  termios saved{};
  // If /dev/tty is not a terminal, the line is still read; echo is simply left as it was.
  const bool is_terminal = tcgetattr(fd, &saved) == 0;
  if (is_terminal) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH discards input typed before the prompt, so stray keystrokes do not become part of
    // the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt, tty);
  std::fflush(tty);
  std::string line;
  for (int c; (c = std::fgetc(tty)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
  // Echo is restored before the newline is written, because the user's Enter was not echoed.
  if (is_terminal) tcsetattr(fd, TCSAFLUSH, &saved);
  std::fputs("\n", tty);
  std::fclose(tty);
  return line;
}

bool ParseUnsigned(const std::string& text, uint32_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a leading sign or space and values above 4294967295. The end check also
  // rejects trailing text, so "12x" fails.
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<std::u16string> ReadPassword(const char* prompt, const std::string& file,
                                           const char* variable) {
  // Sources are tried in order: file, then environment, then terminal. A password file that is
  // named but cannot be opened, or has no line, is an error rather than a reason to fall back.
  if (!file.empty()) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) {
      Fail("cannot read the password from " + file, ExitUsage);
      return std::nullopt;
    }
    // getline drops the '\n' but leaves the '\r' of a file with CRLF line endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return platform::ToUtf16(line);
  }
  // A variable that is set is used even when its value is empty.
  if (const char* value = std::getenv(variable)) return platform::ToUtf16(value);
  if (auto typed = PromptWithoutEcho(prompt)) return platform::ToUtf16(*typed);
  Fail(std::string("no password: no terminal to ask on; set ") + variable +
           " or give a password file",
       ExitUsage);
  return std::nullopt;
}

std::optional<Session> Open(const GlobalOptions& options, int& exit_code) {
  const auto password =
      ReadPassword("Password: ", options.password_file, "MVS5_PASSWORD");
  if (!password) {
    exit_code = ExitUsage;
    return std::nullopt;
  }
  // Whole seconds are converted to milliseconds; 5 seconds becomes 5000 ms.
  const std::chrono::milliseconds limit = std::chrono::seconds(options.timeout_seconds);
  auto connected = client::Client::Connect(options.host, options.port, limit);
  if (!connected) {
    exit_code = Report("connect", connected.error());
    return std::nullopt;
  }
  auto login = connected->LogIn(platform::ToUtf16(options.user), *password);
  if (!login) {
    exit_code = Report("login as " + options.user, login.error());
    return std::nullopt;
  }
  return Session{std::move(*connected), std::move(*login)};
}

std::optional<client::GroupSummary> FindGroup(client::Client& client, const std::string& named,
                                              int& exit_code) {
  auto groups = client.ListGroups();
  if (!groups) {
    exit_code = Report("list groups", groups.error());
    return std::nullopt;
  }
  platform::Guid guid;
  // If the text parses as a GUID, only GUIDs are compared, so a group whose name reads as a GUID
  // cannot be found by that name. The first match in the server's list wins.
  const bool by_guid = platform::ParseGuid(named, guid);
  const std::u16string name = platform::ToUtf16(named);
  for (const client::GroupSummary& g : *groups) {
    if (by_guid ? g.guid == guid : g.name == name) return g;
  }
  exit_code = Fail("no group " + named + " (or no access to it)", ExitRefused);
  return std::nullopt;
}

std::optional<client::Path> FindPath(client::Client& client, const std::string& path,
                                     int& exit_code) {
  std::vector<std::string> parts;
  size_t start = 0;
  // A group name may contain '/', but a braced GUID never does: the macros are the trailing
  // parts that read as GUIDs.
  for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    parts.push_back(path.substr(start, slash - start));
  }
  parts.push_back(path.substr(start));
  client::Path macros;  // after the group is found, the whole path
  // The first part is always kept for the group, so a lone braced GUID names the group itself.
  while (parts.size() > 1) {
    platform::Guid guid;
    if (!platform::ParseGuid(parts.back(), guid)) break;
    macros.insert(macros.begin(), guid);
    parts.pop_back();
  }
  std::string group_name = parts.front();
  for (size_t i = 1; i < parts.size(); ++i) group_name += "/" + parts[i];
  auto group = FindGroup(client, group_name, exit_code);
  if (!group) return std::nullopt;
  // The group's GUID goes in front, so the finished path runs from the group down to the deepest
  // macro.
  macros.insert(macros.begin(), group->guid);
  return macros;
}

std::optional<UserAccount> FindUser(const client::UserList& users, const std::string& named,
                                    int& exit_code) {
  const std::u16string name = platform::ToUtf16(named);
  for (const UserAccount& a : users.users) {
    // An exact name is tried before the UID, so an account named "42" shadows the account whose
    // UID is 42.
    if (a.name == name) return a;
  }
  uint32_t uid = 0;
  if (ParseUnsigned(named, uid)) {
    for (const UserAccount& a : users.users) {
      if (a.uid == uid) return a;
    }
  }
  exit_code = Fail("no account " + named, ExitRefused);
  return std::nullopt;
}

}  // namespace ctl
