/*
 * Output helpers for the command line. Table and PrintJson write to standard output. Base64 and
 * FromBase64 turn macro data into text and back, while AddressText and the flag helpers render
 * protocol fields as words. ForEachMacro walks a macro tree with an explicit stack rather than
 * recursion, and Indent caps tree indentation. The SIGINT/SIGTERM handler only sets a file-local
 * flag, which StopRequested reads, so a waiting command can poll it and finish its session.
 */
#include "mvs5ctl/output.h"

#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <iostream>

#include "store/macro.h"

namespace ctl {

// Two passes. The first finds each column's widest cell across all rows, headings included. The
// second pads every cell except a row's last to that width plus two spaces. With widths {7, 4}, a
// cell "12" in column 0 is followed by 7 spaces. Rows may differ in length; widths grows to the
// longest row.
void Table::Print() const {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    widths.resize(std::max(widths.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
    }
    std::cout << line << '\n';
  }
}

void PrintJson(const json& value) { std::cout << value.dump(2) << '\n'; }

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Sextet(char c) {
  const char* at = std::strchr(kAlphabet, c);
  // strchr also matches the string's terminating null, so '\0' has to be rejected explicitly. Any
  // character outside the alphabet, '=' included, gives -1.
  return c != '\0' && at != nullptr ? static_cast<int>(at - kAlphabet) : -1;
}

}  // namespace

std::string Base64(std::span<const std::byte> bytes) {
  std::string out;
  // Every started group of three bytes becomes four characters: 4 bytes reserve (4 + 2) / 3 * 4 =
  // 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Packs up to three bytes into 24 bits, zero-filling the missing ones. With n real bytes, n
      // + 1 characters carry data and the rest are '='. A single byte 0x41 gives v = 0x410000 and
      // the text "QQ==".
      v = v << 8 | (k < n ? static_cast<uint32_t>(bytes[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      out.push_back(k <= n ? kAlphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

std::optional<std::vector<std::byte>> FromBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the final group; a '=' in any earlier group fails in Sextet. A
    // final group "AB=C" counts one pad from its third character, so k = 2 still reads '=' and the
    // whole text is rejected.
    const size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int s = k >= 4 - pad ? 0 : Sextet(text[i + k]);
      if (s < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(s);
    }
    // Canonical only: the bits a padded group leaves over must be zero.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return std::nullopt;
    // A group with pad padding characters yields 3 - pad bytes. "QQ==" decodes to v = 0x410000,
    // and the single byte 0x41 comes out.
    for (size_t k = 0; k < 3 - pad; ++k) out.push_back(static_cast<std::byte>(v >> (16 - 8 * k)));
  }
  return out;
}

std::string AddressText(const std::array<uint8_t, 16>& address) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  char text[INET6_ADDRSTRLEN] = {};
  // An IPv4-mapped IPv6 address starts with ten zero bytes and two 0xFF bytes. For such an
  // address, only its last four bytes are printed, in dotted IPv4 form.
  if (std::memcmp(address.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, address.data() + 12, text, sizeof text);
  } else {
    inet_ntop(AF_INET6, address.data(), text, sizeof text);
  }
  return text;
}

namespace {

std::string Join(std::initializer_list<std::pair<bool, const char*>> parts, const char* none) {
  std::string out;
  for (const auto& [on, name] : parts) {
    if (!on) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  // When no part is set, the `none` text is returned, so a zero flag word prints "-".
  return out.empty() ? none : out;
}

}  // namespace

std::string UserFlagsText(uint32_t flags) {
  return Join({{(flags & 1) != 0, "admin"}, {(flags & 2) != 0, "no-group-create"}}, "-");
}

std::string GroupFlagsText(uint32_t flags) {
  return std::string((flags & 1) != 0 ? "open" : "closed") + ((flags & 2) != 0 ? ", read-only" : "");
}

void ForEachMacro(const CMVS5Macro& root,
                  const std::function<void(const CMVS5Macro&, int, const std::vector<platform::Guid>&)>&
                      visit) {
  // One entry per level: the node whose children are being visited and the next child's index.
  std::vector<std::pair<const CMVS5Macro*, size_t>> stack{{&root, 0}};
  std::vector<platform::Guid> path;
  while (!stack.empty()) {
    // next++ below runs before emplace_back. That order matters because emplace_back can
    // reallocate and leave these references dangling; they are not used after it.
    auto& [node, next] = stack.back();
    if (next == node->children().size()) {
      stack.pop_back();
      // Popping a finished node drops its GUID from path. The root has no entry in path, so path
      // is already empty when the root itself is popped.
      if (!path.empty()) path.pop_back();
      continue;
    }
    const CMVS5Macro& child = *node->children()[next++];
    path.push_back(child.guid());
    // stack.size() is 1 while the root's children are visited, which gives depth 1 for the top
    // level. At this point path already ends with the child's own GUID.
    visit(child, static_cast<int>(stack.size()), path);
    stack.emplace_back(&child, 0);
  }
}

std::string Indent(int depth) {
  constexpr int kIndentLevels = 40;
  std::string indent(2 * static_cast<size_t>(std::min(depth, kIndentLevels)), ' ');
  // Depth 45 gives 80 spaces followed by "[level 45] ".
  if (depth > kIndentLevels) indent += "[level " + std::to_string(depth) + "] ";
  return indent;
}

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStop(int) { stop_requested = 1; }

}  // namespace

void CatchStopSignals() {
  // sa_flags stays zero, so SA_RESTART is not set. A blocking system call interrupted by the
  // signal may then fail with EINTR, giving the waiting loop a chance to see the flag.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return stop_requested != 0; }

}  // namespace ctl
