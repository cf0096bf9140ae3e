// export, import: a whole group as one JSON document, and back into a server.
//
// The document: {"format": "mvs5ctl-group", "version": 1, "guid", "name", "open", "read_only",
// "owner", "access": [{"uid", "grant"}], "data": the group's own data in base64, "macros": [...]}.
// The macros are a flat list in tree order (a parent before its children), each {"depth" (1 for
// the top level), "guid", "data"}: a tree of any depth stays a shallow document.
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>

#include "mvs5ctl/output.h"
#include "mvs5ctl/session.h"
#include "platform/text.h"
#include "protocol/packet.h"

namespace ctl {

namespace {

using platform::GuidToString;
using platform::ToUtf8;

constexpr const char* kFormat = "mvs5ctl-group";
constexpr int kFormatVersion = 1;

struct ExportOptions {
  std::string group;
  std::string output;
};

int Export(const GlobalOptions& options, const ExportOptions& e) {
  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  auto summary = FindGroup(s->client, e.group, code);
  if (!summary) return code;
  auto access = s->client.ReadGroupAccess(summary->guid);
  if (!access) return Report("read access of " + e.group, access.error());
  auto group = s->client.FetchGroup(summary->guid);
  if (!group) return Report("fetch group " + e.group, group.error());

  json entries = json::array();
  for (const client::AccessEntry& a : access->entries) {
    entries.push_back({{"uid", a.uid}, {"grant", a.grant}});
  }
  json macros = json::array();
  ForEachMacro(*group->root, [&](const CMVS5Macro& m, int depth, const std::vector<platform::Guid>&) {
    macros.push_back({{"depth", depth}, {"guid", GuidToString(m.guid())}, {"data", Base64(m.data())}});
  });
  const size_t count = macros.size();
  const json document = {{"format", kFormat},
                         {"version", kFormatVersion},
                         {"guid", GuidToString(summary->guid)},
                         {"name", ToUtf8(summary->name)},
                         {"open", (access->flags & 1) != 0},
                         {"read_only", (access->flags & 2) != 0},
                         {"owner", access->owner},
                         {"access", std::move(entries)},
                         {"data", Base64(group->root->data())},
                         {"macros", std::move(macros)}};
  if (e.output.empty()) {
    PrintJson(document);
    return ExitOk;
  }
  // Written beside the target and renamed over it, so that a failed write never leaves a
  // partial export where a complete one (or none) was.
  const std::string temp = e.output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << document.dump(2) << '\n';
    out.close();
    if (!out || std::rename(temp.c_str(), e.output.c_str()) != 0) {
      std::remove(temp.c_str());
      return Fail("cannot write " + e.output, ExitConnection);
    }
  }
  if (options.json) {
    PrintJson({{"file", e.output}, {"macros", count}});
  } else {
    std::cout << "exported " << e.group << " (" << count << " macros) to " << e.output << '\n';
  }
  return ExitOk;
}

// A document read back: what the server must be told, checked before anything is sent.
struct Imported {
  platform::Guid guid;
  std::u16string name;
  client::GroupAccess access;
  std::unique_ptr<CMVS5Macro> root;  // the group's data and the macros
  size_t macros = 0;
};

std::optional<Imported> Parse(const json& doc, std::string& why) {
  try {
    if (doc.at("format") != kFormat || doc.at("version") != kFormatVersion) {
      why = "not a group export of this tool's format, version 1";
      return std::nullopt;
    }
    Imported g;
    if (!platform::ParseGuid(doc.at("guid").get<std::string>(), g.guid)) {
      why = "the group's GUID is not in braced form";
      return std::nullopt;
    }
    g.name = platform::ToUtf16(doc.at("name").get<std::string>());
    g.access.guid = g.guid;
    g.access.flags = (doc.at("open").get<bool>() ? 1 : 0) | (doc.at("read_only").get<bool>() ? 2 : 0);
    g.access.owner = doc.at("owner").get<uint32_t>();
    for (const json& a : doc.at("access")) {
      g.access.entries.push_back({a.at("uid").get<uint32_t>(), a.at("grant").get<bool>()});
    }
    g.root = std::make_unique<CMVS5Macro>();
    g.root->set_guid(g.guid);
    auto data = FromBase64(doc.at("data").get<std::string>());
    if (!data) {
      why = "the group's data is not base64";
      return std::nullopt;
    }
    g.root->SetData(*data);
    // levels[d] is the last node read at depth d; a macro at depth d goes under levels[d - 1].
    std::vector<CMVS5Macro*> levels{g.root.get()};
    for (const json& m : doc.at("macros")) {
      const int depth = m.at("depth").get<int>();
      if (depth < 1 || static_cast<size_t>(depth) > levels.size()) {
        why = "macro " + std::to_string(g.macros + 1) + ": depth " + std::to_string(depth) +
              " does not follow its predecessor";
        return std::nullopt;
      }
      auto node = std::make_unique<CMVS5Macro>();
      platform::Guid guid;
      auto bytes = FromBase64(m.at("data").get<std::string>());
      if (!platform::ParseGuid(m.at("guid").get<std::string>(), guid) || !bytes ||
          bytes->empty()) {
        why = "macro " + std::to_string(g.macros + 1) +
              ": needs a braced GUID and data (base64, not empty)";
        return std::nullopt;
      }
      node->set_guid(guid);
      node->SetData(*bytes);
      CMVS5Macro* placed = node.get();
      levels.resize(static_cast<size_t>(depth));
      levels.back()->InsertChild(std::move(node), -1);
      levels.push_back(placed);
      ++g.macros;
    }
    return g;
  } catch (const json::exception& e) {
    why = e.what();
    return std::nullopt;
  }
}

// Adds the macros below `root` to the group: each top-level macro with its subtree in one
// request when that fits, else the macro alone and then its children the same way.
client::Result<client::Done> AddTree(client::Client& c, const platform::Guid& group,
                                     const CMVS5Macro& root) {
  std::deque<std::pair<client::Path, const CMVS5Macro*>> work;
  for (const auto& child : root.children()) work.emplace_back(client::Path{group}, child.get());
  while (!work.empty()) {
    auto [parent, node] = std::move(work.front());
    work.pop_front();
    const uint64_t whole = client::PathSize(parent) + 4 + node->RecordSize();
    if (whole <= kMaxDataSize) {
      if (auto added = c.AddMacro(parent, -1, *node); !added) return added;
      continue;
    }
    CMVS5Macro alone;
    alone.set_guid(node->guid());
    alone.SetData(node->data());
    if (auto added = c.AddMacro(parent, -1, alone); !added) return added;
    parent.push_back(node->guid());
    for (const auto& child : node->children()) work.emplace_back(parent, child.get());
  }
  return client::Done{};
}

int Import(const GlobalOptions& options, const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Fail("cannot read " + file, ExitConnection);
  json doc = json::parse(in, nullptr, false);
  if (doc.is_discarded()) return Fail(file + ": not JSON", ExitUsage);
  std::string why;
  auto g = Parse(doc, why);
  if (!g) return Fail(file + ": " + why, ExitUsage);

  int code = ExitOk;
  auto s = Open(options, code);
  if (!s) return code;
  if (!s->login.admin()) {
    return Fail("import restores a group's access settings: log in as an administrator",
                ExitRefused);
  }
  auto groups = s->client.ListGroups();
  if (!groups) return Report("list groups", groups.error());
  for (const auto& existing : *groups) {
    if (existing.guid == g->guid || existing.name == g->name) {
      return Fail("a group " + ToUtf8(existing.name) + " " + GuidToString(existing.guid) +
                      " exists already; nothing imported",
                  ExitRefused);
    }
  }
  if (auto created = s->client.CreateGroup(g->guid, g->name); !created) {
    return Report("create group", created.error());
  }
  // From here on a failure takes the group away again, so that no half group stays behind.
  const auto undo = [&](const std::string& what, const client::Error& error) {
    const int failed = Report(what, error);
    if (auto removed = s->client.DeleteMacro({g->guid}); !removed) {
      Report("removing the partly imported group " + GuidToString(g->guid), removed.error());
    }
    return failed;
  };
  if (g->root->data_size() > 0) {
    CMVS5Macro data;
    data.SetData(g->root->data());
    if (auto set = s->client.UpdateMacro({g->guid}, data); !set) return undo("set group data", set.error());
  }
  if (auto added = AddTree(s->client, g->guid, *g->root); !added) return undo("add macros", added.error());
  if (auto set = s->client.ChangeGroupAccess(g->access); !set) {
    return undo("set access", set.error());
  }
  if (options.json) {
    PrintJson({{"guid", GuidToString(g->guid)}, {"name", ToUtf8(g->name)}, {"macros", g->macros}});
  } else {
    std::cout << "imported " << ToUtf8(g->name) << " " << GuidToString(g->guid) << " with "
              << g->macros << " macros\n";
  }
  return ExitOk;
}

}  // namespace

void AddTransferCommands(CLI::App& app, const GlobalOptions& options, int& exit_code) {
  auto e = std::make_shared<ExportOptions>();
  auto* export_cmd = app.add_subcommand(
      "export", "Write a group as JSON: its settings, access list and whole macro tree "
                "(administrators)");
  export_cmd->add_option("GROUP", e->group, "Group name or braced GUID")->required();
  export_cmd->add_option("-o,--output", e->output, "Write to this file instead of stdout");
  export_cmd->callback([&options, &exit_code, e] { exit_code = Export(options, *e); });

  auto file = std::make_shared<std::string>();
  auto* import_cmd = app.add_subcommand(
      "import", "Create a group from an export (administrators); refused when a group with its "
                "name or GUID exists");
  import_cmd->add_option("FILE", *file, "A file written by export")->required();
  import_cmd->callback([&options, &exit_code, file] { exit_code = Import(options, *file); });
}

}  // namespace ctl
