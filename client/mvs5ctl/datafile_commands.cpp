// `datafile check` and `datafile dump`: read a data file, or the backup a save leaves, without a
// server. Both go through the store's own readers (client/data_file_check.h), so a file they
// accept is one the server loads.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/data_file_check.h"
#include "mvs5ctl/commands.h"
#include "mvs5ctl/output.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "store/macro_group.h"
#include "store/user_account.h"

namespace ctl {
namespace {

// Collects output and hands it to stdout in large pieces.
class Out {
 public:
  // Each Out writes whatever is left in its buffer when it is destroyed, so a temporary such as
  // `Out() << ...` in PrintCheck has written its text by the end of that full expression.
  ~Out() { Flush(); }
  Out& operator<<(std::string_view text) {
    buffer_ += text;
    // The buffer is written out once it holds 65536 bytes or more. Output therefore goes to stdout
    // in pieces of at least that size, plus one last, smaller piece from the destructor.
    if (buffer_.size() >= 1 << 16) Flush();
    return *this;
  }
  // Numbers go through the string_view overload, so they share the same buffer. The temporary
  // string from to_string lives until the end of the full expression, which is long enough for the
  // append.
  Out& operator<<(uint64_t n) { return *this << std::string_view(std::to_string(n)); }
  void Flush() {
    std::fwrite(buffer_.data(), 1, buffer_.size(), stdout);
    buffer_.clear();
  }

 private:
  std::string buffer_;
};

// Produces a quoted, escaped JSON string. With ensure_ascii off, non-ASCII text stays as UTF-8.
// The replace handler turns any invalid UTF-8 byte sequence into U+FFFD instead of making dump()
// throw.
std::string JsonString(std::u16string_view text) {
  return nlohmann::json(platform::ToUtf8(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// What check prints for a file that was read: the summary, or the fault.
void PrintCheck(const client::DataFileCheck& check, bool json) {
  if (json) {
    // ordered_json keeps insertion order, so "ok" and "size" always come first, followed by either
    // the summary fields or the fault fields.
    nlohmann::ordered_json out = {{"ok", check.ok}, {"size", check.size}};
    if (check.ok) {
      out["groups"] = check.groups;
      out["macros"] = check.macros;
      out["users"] = check.users;
      out["uid_counter"] = check.uid_counter;
      out["warnings"] = check.warnings;
    } else {
      out["offset"] = check.offset;
      out["fault"] = check.fault;
    }
    // The replace handler keeps a fault or warning text that holds invalid UTF-8 from throwing
    // while the object is written.
    Out() << out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    return;
  }
  Out out;
  if (!check.ok) {
    // The fault text carries no offset of its own, so the offset is prefixed here, giving lines
    // such as "offset 12: ...".
    out << "offset " << check.offset << ": " << check.fault << "\n";
    return;
  }
  out << "OK: " << check.size << " bytes, groups " << uint64_t{check.groups} << ", macros "
      << check.macros << ", accounts " << uint64_t{check.users} << ", UID counter "
      << uint64_t{check.uid_counter} << "\n";
  // In text mode, warnings follow the summary on stdout. RunDump sends them to stderr instead.
  for (const std::string& warning : check.warnings) out << "warning: " << warning << "\n";
}

// Reads and checks `path`; the exit code when it cannot be read or is not valid, 0 otherwise.
int Load(const std::string& path, client::DataFileCheck& check, client::DataFileContent* content,
         bool json) {
  std::string error;
  // A false return means the file could not be opened or read at all. A file that was read but
  // holds a fault returns true, with check.ok false.
  if (!client::CheckDataFileAt(path, check, content, error)) {
    // Without a data file the server loads the backup an interrupted save left.
    const std::string backup = path + ".bak";
    // The hint appears only when `path` itself is missing and its ".bak" sibling exists. For
    // example, with data.mvs absent and data.mvs.bak present, the message names data.mvs.bak.
    const std::string hint = !platform::FileExists(path) && platform::FileExists(backup)
                                 ? " (the server would load " + backup + " instead)"
                                 : "";
    std::fprintf(stderr, "mvs5ctl: %s: %s%s\n", path.c_str(), error.c_str(), hint.c_str());
    return ExitConnection;
  }
  // A read file with a fault is reported here, on stdout and in the chosen format, for both check
  // and dump. dump therefore prints nothing else for such a file.
  if (!check.ok) {
    PrintCheck(check, json);
    return ExitRefused;
  }
  return ExitOk;
}

int RunCheck(const std::string& path, bool json) {
  client::DataFileCheck check;
  // Load has already printed a fault, so the summary is printed here only for a valid file. Each
  // outcome is printed exactly once.
  if (const int code = Load(path, check, nullptr, json); code != ExitOk) return code;
  PrintCheck(check, json);
  return ExitOk;
}

std::string GroupFlags(uint32_t flags) {
  // The decimal value is kept next to the text, so bits that GroupFlagsText does not name still
  // appear.
  return std::to_string(flags) + " (" + GroupFlagsText(flags) + ")";
}

std::string UserFlags(uint32_t flags) {
  // Each part begins with a space so the result can follow the quoted name directly. It is empty
  // when neither known flag nor any other bit is set.
  std::string text;
  if ((flags & UserAdmin) != 0) text += " admin";
  if ((flags & UserNoGroupCreate) != 0) text += " no-group-create";
  // Every bit outside the two named flags is shown together as a single decimal number.
  if (const uint32_t other = flags & ~(UserAdmin | UserNoGroupCreate); other != 0) {
    text += " other-flags:" + std::to_string(other);
  }
  return text;
}

const char* AccessName(uint32_t access) {
  switch (access) {
    case AccessRead:
      return "read";
    case AccessReadWrite:
      return "read-write";
    // Any value other than the two known access levels prints as "none".
    default:
      return "none";
  }
}

// The macros under a group's root, a line each in tree order.
void PrintTree(Out& out, const CMVS5Macro& root) {
  // The third argument, the GUIDs leading to the macro, is not needed for this listing.
  ForEachMacro(root, [&](const CMVS5Macro& macro, int depth, const std::vector<platform::Guid>&) {
    out << "  " << Indent(depth) << platform::GuidToString(macro.guid()) << " "
        << uint64_t{macro.data_size()} << " bytes\n";
  });
}

void PrintText(const client::DataFileContent& content) {
  Out out;
  for (const auto& group : content.groups) {
    out << "group " << platform::GuidToString(group->guid()) << " "
        << client::QuoteName(group->name()) << "\n";
    out << "  owner: UID " << uint64_t{group->owner_uid()} << "\n";
    out << "  flags: " << GroupFlags(group->flags()) << "\n";
    out << "  access:";
    if (group->access_list().empty()) out << " none";
    // The word "grant" shows the entry's own bit. The text in parentheses comes from
    // AccessFor(uid), the group's answer for that UID, and not from this entry alone.
    for (size_t i = 0; i < group->access_list().size(); ++i) {
      const uint32_t entry = group->access_list()[i];
      const uint32_t uid = entry & AccessEntryUidMask;
      out << (i == 0 ? " UID " : ", UID ") << uint64_t{uid}
          << ((entry & AccessEntryGrant) != 0 ? " grant" : "") << " ("
          << AccessName(group->AccessFor(uid)) << ")";
    }
    out << "\n  data: " << uint64_t{group->data_size()} << " bytes\n";
    // The empty case is spelled out here because PrintTree writes no lines when there are no
    // children.
    out << (group->children().empty() ? "  macros: none\n" : "  macros:\n");
    PrintTree(out, *group);
  }
  out << "accounts: " << uint64_t{content.users.size()} << ", UID counter "
      << uint64_t{content.uid_counter} << "\n";
  // Never the password, nor anything that tells its length.
  for (const UserAccount& user : content.users) {
    out << "  UID " << uint64_t{user.uid} << " " << client::QuoteName(user.name)
        << UserFlags(user.flags) << "\n";
  }
}

// The "macros" array of a group, written as it is walked: nlohmann's own dump() recurses once
// per level, which a deep tree would turn into a stack overflow.
void PrintJsonTree(Out& out, const CMVS5Macro& root) {
  struct Frame {
    const CMVS5Macro* node;
    size_t next_child;
  };
  // The root's children form the top-level array. The root itself is never written as an object.
  std::vector<Frame> open{{&root, 0}};
  out << "[";
  while (!open.empty()) {
    Frame& frame = open.back();
    const auto& children = frame.node->children();
    // Once every child of a node is written, its "children" array is closed. For a child node, its
    // object is closed as well; for the root, only the outer array. A root with one leaf child
    // gives `[{"guid":...,"children":[]}]`.
    if (frame.next_child == children.size()) {
      open.pop_back();
      out << (open.empty() ? "]" : "]}");
      continue;
    }
    // A comma goes before every child except the first one in the same array.
    if (frame.next_child > 0) out << ",";
    // next_child is advanced before the push, so that when the child's frame is popped the parent
    // resumes at the following sibling.
    const CMVS5Macro& child = *children[frame.next_child++];
    out << "{\"guid\":\"" << platform::GuidToString(child.guid())
        << "\",\"size\":" << uint64_t{child.data_size()} << ",\"data\":\"" << Base64(child.data())
        << "\",\"children\":[";
    // push_back may reallocate `open` and invalidate `frame`, which is why each pass takes
    // open.back() afresh. Stack depth stays constant; only the heap-held frames grow with tree
    // depth.
    open.push_back({&child, 0});  // `frame` is not used after this
  }
}

void PrintJson(const client::DataFileContent& content) {
  Out out;
  // The document is written piece by piece rather than built as one json value, so a deep macro
  // tree never reaches nlohmann's recursive dump.
  out << "{\"uid_counter\":" << uint64_t{content.uid_counter} << ",\"groups\":[";
  for (size_t g = 0; g < content.groups.size(); ++g) {
    const CMVS5MacroGroup& group = *content.groups[g];
    // array() makes an empty access list print as [] and not as null.
    nlohmann::json access = nlohmann::json::array();
    for (const uint32_t entry : group.access_list()) {
      access.push_back(
          {{"uid", entry & AccessEntryUidMask}, {"grant", (entry & AccessEntryGrant) != 0}});
    }
    out << (g == 0 ? "{" : ",{") << "\"guid\":\"" << platform::GuidToString(group.guid())
        << "\",\"name\":" << JsonString(group.name())
        << ",\"owner\":" << uint64_t{group.owner_uid()} << ",\"flags\":" << uint64_t{group.flags()}
        << ",\"access\":" << access.dump() << ",\"data\":\"" << Base64(group.data())
        << "\",\"macros\":";
    PrintJsonTree(out, group);
    out << "}";
  }
  out << "],\"users\":[";
  for (size_t u = 0; u < content.users.size(); ++u) {
    const UserAccount& user = content.users[u];
    // Besides the raw flags, the two known bits appear as booleans. No password field is written.
    out << (u == 0 ? "{" : ",{") << "\"uid\":" << uint64_t{user.uid}
        << ",\"name\":" << JsonString(user.name) << ",\"flags\":" << uint64_t{user.flags}
        << ",\"admin\":" << ((user.flags & UserAdmin) != 0 ? "true" : "false")
        << ",\"no_group_create\":" << ((user.flags & UserNoGroupCreate) != 0 ? "true" : "false")
        << "}";
  }
  out << "]}\n";
}

int RunDump(const std::string& path, bool json) {
  client::DataFileCheck check;
  client::DataFileContent content;
  if (const int code = Load(path, check, &content, json); code != ExitOk) return code;
  // Warnings go to stderr so that stdout carries only the content, which remains a single JSON
  // object with --json.
  for (const std::string& warning : check.warnings) {
    std::fprintf(stderr, "warning: %s\n", warning.c_str());
  }
  if (json) {
    // `content` was filled only because Load returned ExitOk, meaning the file was valid.
    PrintJson(content);
  } else {
    PrintText(content);
  }
  return ExitOk;
}

}  // namespace

void AddDatafileCommands(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  CLI::App* datafile = app.add_subcommand(
      "datafile", "Check or show a data file, or its backup, offline (no server needed)");
  // Exactly one of check or dump must follow; `datafile` on its own is a usage error.
  datafile->require_subcommand(1);

  // The path lives in shared storage owned by the option binding and the callback. That storage
  // outlives this function, whereas a local string would dangle by the time parsing fills it.
  auto check_path = std::make_shared<std::string>();
  CLI::App* check = datafile->add_subcommand(
      "check", "Check a data file or a backup (*.bak) the way the server loads it");
  check->footer(
      "Prints a summary (size, groups, macros, accounts, UID counter) and warnings about what\n"
      "the server accepts but looks damaged, or the byte offset of the first fault and what\n"
      "was expected there. With --json: one JSON object.\n"
      "Exit codes: 0 valid, 1 fault found, 3 the file cannot be read.");
  check->add_option("FILE", *check_path, "The data file or backup to check")->required();
  check->callback(
      [check_path, &options, &exit_code] { exit_code = RunCheck(*check_path, options.json); });

  auto dump_path = std::make_shared<std::string>();
  CLI::App* dump =
      datafile->add_subcommand("dump", "Show the groups, macro trees and accounts of a data file");
  dump->footer(
      "Groups with name, GUID, owner, flags, access list and macro tree (each macro's GUID and\n"
      "data size, two spaces more per level; below level 40, the level in brackets instead);\n"
      "accounts with UID, name and flags, never their passwords. With --json: one JSON\n"
      "object, data in base64. A file that fails the check is not shown: its fault is printed\n"
      "as by check, and warnings go to stderr.\n"
      "Exit codes: 0 shown, 1 fault found, 3 the file cannot be read.");
  dump->add_option("FILE", *dump_path, "The data file or backup to show")->required();
  dump->callback(
      [dump_path, &options, &exit_code] { exit_code = RunDump(*dump_path, options.json); });
}

}  // namespace ctl
