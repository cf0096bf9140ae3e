// How mvs5ctl prints: aligned tables for people, JSON for scripts, and the small conversions
// both need.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/guid.h"

class CMVS5Macro;

namespace ctl {

using nlohmann::json;

// Columns padded to their widest cell; the last column is not padded.
class Table {
 public:
  explicit Table(std::vector<std::string> headings) { rows_.push_back(std::move(headings)); }
  void Add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  void Print() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Prints `value` indented, with a final newline.
void PrintJson(const json& value);

std::string Base64(std::span<const std::byte> bytes);
// nullopt when `text` is not canonical base64.
std::optional<std::vector<std::byte>> FromBase64(std::string_view text);

// "192.0.2.7" for an IPv4-mapped address, "::1" for IPv6.
std::string AddressText(const std::array<uint8_t, 16>& address);

// "admin", "no-group-create", "admin, no-group-create" or "-".
std::string UserFlagsText(uint32_t flags);
// "open" or "closed", then ", read-only" when it is.
std::string GroupFlagsText(uint32_t flags);

// Calls visit(node, depth, path) for every macro below `root` in tree order (a parent before its
// children), depth 1 for the top level, `path` the GUIDs from the top level down to the node.
// Iterative: trees may be far deeper than the stack.
void ForEachMacro(const CMVS5Macro& root,
                  const std::function<void(const CMVS5Macro&, int, const std::vector<platform::Guid>&)>&
                      visit);

// The indentation of a tree line at `depth` (1 for the top level): two spaces per level, but no
// more than for level 40 (trees can be hundreds of thousands of levels deep), deeper lines
// carrying their level, "[level 41] ", instead.
std::string Indent(int depth);

// Stops on SIGINT and SIGTERM set a flag instead of ending the program, so that a command that
// waits (lock, watch) can end its session in order.
void CatchStopSignals();
bool StopRequested();

}  // namespace ctl
