// watch: every change record that concerns this account, one line each, as they come.
#include <iostream>
#include <map>
#include <memory>

#include "mvs5ctl/output.h"
#include "mvs5ctl/session.h"
#include "platform/text.h"
#include "store/macro_path.h"

namespace ctl {

namespace {

using platform::GuidToString;
using platform::ReadCursor;

// Prints, until stopped, each change record the server queues for the logged-in account, as text
// or as one JSON object per line. Watch opens a session, learns group names with ListGroups, then
// alternates WaitForNotification with draining FetchChange until it gives no record. Describe
// turns each record into a JSON value and a text line, and only the text line uses the names map.
// PathText joins a macro path's GUIDs with '/' and names just the first element when its GUID is
// in the map. The loop ends on a stop signal, after --count records or after --seconds, and any
// client error ends it through Report.
std::string PathText(const MacroPath& path, const std::map<std::string, std::string>& names) {
  std::string text;
  for (uint32_t i = 0; i < path.count; ++i) {
    const std::string guid = GuidToString(path.At(i));
    if (i > 0) text += '/';
    // Only index 0 is looked up; e.g. a two-element path whose first GUID maps to Docs prints as
    // Docs/ followed by the second GUID, and with an empty map both stay GUIDs.
    const auto name = i == 0 ? names.find(guid) : names.end();
    text += name != names.end() ? name->second : guid;
  }
  return text;
}

// A MacroRecord's GUID, data size and child count, without its subtree.
bool RecordHead(ReadCursor& in, platform::Guid& guid, uint32_t& size, uint32_t& children) {
  // Short-circuits at the first failed read, so later outputs may be left unset.
  return in.Copy(guid.bytes.data(), 16) && in.U32(size) && in.U32(children);
}

// The record as JSON; `names` maps group GUIDs to names for the text form. Unreadable data
// gives {"kind", "size"} only: the server's records are the requests as they were accepted, so
// that would be a server fault, shown rather than hidden.
json Describe(const client::ChangeRecord& r, const std::map<std::string, std::string>& names,
              std::string& line) {
  ReadCursor in(r.data);
  MacroPath path, target;
  platform::Guid guid;
  uint32_t size = 0, children = 0, index = 0, units = 0, one = 0;
  std::u16string name;
  json out;
  // Each case fills out only when all its reads succeed; a failed read, an unknown kind or a kind
  // 17 path with more than one element leaves out null for the fallback below.
  switch (r.kind) {
    case 10:
      if (ReadMacroPath(in, path) && in.U32(index) && RecordHead(in, guid, size, children)) {
        // JSON paths are built with an empty map, so they carry raw GUIDs; index is cast to
        // int32_t, so 0xFFFFFFFF prints as -1.
        out = {{"kind", "add"}, {"parent", PathText(path, {})}, {"index", static_cast<int32_t>(index)},
               {"guid", GuidToString(guid)}, {"size", size}, {"children", children}};
        line = "add " + GuidToString(guid) + " (" + std::to_string(size) + " bytes, " +
               std::to_string(children) + " children) under " + PathText(path, names) +
               " at " + std::to_string(static_cast<int32_t>(index));
      }
      break;
    case 14:
      if (ReadMacroPath(in, path)) {
        // A one-element path is taken as a whole group, so its deletion is labelled delete-group.
        out = {{"kind", path.count == 1 ? "delete-group" : "delete"}, {"path", PathText(path, {})}};
        line = (path.count == 1 ? "delete group " : "delete ") + PathText(path, names);
      }
      break;
    case 15:
      if (ReadMacroPath(in, path) && RecordHead(in, guid, size, children)) {
        out = {{"kind", "update"}, {"path", PathText(path, {})}, {"size", size},
               {"children", children}};
        // The child count appears only when nonzero; e.g. 40 bytes and no children gives "update P
        // (40 bytes)".
        line = "update " + PathText(path, names) + " (" + std::to_string(size) + " bytes" +
               (children > 0 ? ", " + std::to_string(children) + " child records" : "") + ")";
      }
      break;
    case 16:
      if (ReadMacroPath(in, path) && ReadMacroPath(in, target) && in.U32(index)) {
        out = {{"kind", "move"}, {"source", PathText(path, {})}, {"target", PathText(target, {})},
               {"index", static_cast<int32_t>(index)}};
        line = "move " + PathText(path, names) + " to " + PathText(target, names) + " at " +
               std::to_string(static_cast<int32_t>(index));
      }
      break;
    case 17:
      // units is the length handed to Utf16 for the name that follows it.
      if (ReadMacroPath(in, path) && path.count == 1 && in.U32(units) && in.Utf16(units, name)) {
        out = {{"kind", "create-group"}, {"guid", GuidToString(path.At(0))},
               {"name", platform::ToUtf8(name)}};
        line = "create group " + platform::ToUtf8(name) + " " + GuidToString(path.At(0));
      }
      break;
    case 111:
      // The first 32-bit value is read into one and not shown; only the GUID after it is used.
      if (in.U32(one) && in.Copy(guid.bytes.data(), 16)) {
        out = {{"kind", "access"}, {"group", GuidToString(guid)}};
        const auto known = names.find(GuidToString(guid));
        line = "access changed " + (known != names.end() ? known->second : GuidToString(guid));
      }
      break;
  }
  // Fallback for whatever was not parsed: the numeric kind and the raw data size, plus a text line
  // saying it was not understood.
  if (out.is_null()) {
    out = {{"kind", r.kind}, {"size", r.data.size()}};
    line = "record of kind " + std::to_string(r.kind) + " (" + std::to_string(r.data.size()) +
           " bytes, not understood)";
  }
  return out;
}

struct WatchOptions {
  uint64_t count = 0;
  int seconds = 0;
};

int Watch(const GlobalOptions& options, const WatchOptions& w) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  CatchStopSignals();
  std::map<std::string, std::string> names;
  // Adds or overwrites names from the group list; entries for groups no longer listed stay in the
  // map.
  const auto learn_names = [&]() -> std::optional<client::Error> {
    auto groups = s->client.ListGroups();
    if (!groups) return groups.error();
    for (const auto& g : *groups) names[GuidToString(g.guid)] = platform::ToUtf8(g.name);
    return std::nullopt;
  };
  if (auto error = learn_names()) return Report("list groups", *error);
  std::cerr << "watching changes as " << options.user << "; Ctrl-C to stop" << std::endl;

  const auto start = std::chrono::steady_clock::now();
  auto last_echo = start;
  uint64_t seen = 0;
  // Checked before each wait and before each fetch, so --count can stop inside a drain: with
  // --count 3 and five records pending, three are printed and the loop ends.
  const auto done = [&] {
    return StopRequested() || (w.count > 0 && seen >= w.count) ||
           (w.seconds > 0 && std::chrono::steady_clock::now() - start >= std::chrono::seconds(w.seconds));
  };
  while (!done()) {
    // At most 200 ms per wait, so done is checked again about five times a second even when
    // nothing happens.
    auto waited = s->client.WaitForNotification(std::chrono::milliseconds(200));
    if (!waited) return Report("watch", waited.error());
    if (!*waited) {
      // The server ends sessions that stay silent longer than its network timeout.
      if (std::chrono::steady_clock::now() - last_echo > std::chrono::seconds(10)) {
        if (auto echoed = s->client.Echo({}); !echoed) return Report("watch", echoed.error());
        last_echo = std::chrono::steady_clock::now();
      }
      continue;
    }
    while (!done()) {
      auto record = s->client.FetchChange();
      if (!record) return Report("fetch change", record.error());
      // An empty optional means nothing is pending: go back to waiting.
      if (!*record) break;
      const client::ChangeRecord& r = **record;
      // A new or renamed group, or new access: learn names the records may use.
      if (r.kind == 17 || r.kind == 111) learn_names();
      std::string line;
      const json described = Describe(r, names, line);
      if (options.json) {
        // std::endl flushes each record, so a reader on a pipe sees it at once.
        std::cout << described.dump() << std::endl;
      } else {
        std::cout << line << std::endl;
      }
      ++seen;
    }
  }
  return ExitOk;
}

}  // namespace

// The shared_ptr keeps WatchOptions alive for the callback; --count is unsigned and --seconds is
// checked to be non-negative, and 0 means no limit for both.
void AddWatchCommand(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  auto w = std::make_shared<WatchOptions>();
  auto* watch = app.add_subcommand(
      "watch", "Print every change that concerns this account as it happens, one line each "
               "(one JSON object per line with --json), until interrupted");
  watch->add_option("--count", w->count, "Stop after this many changes (0: never)");
  watch->add_option("--seconds", w->seconds, "Stop after this many seconds (0: never)")
      ->check(CLI::NonNegativeNumber);
  watch->callback([&options, &exit_code, w] { exit_code = Watch(options, *w); });
}

}  // namespace ctl
