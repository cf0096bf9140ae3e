// Offline reading of a data file (or of the backup a save leaves, which has the same format)
// through the store's own record readers, so that this check and the server's loader can never
// disagree: a file passes exactly when CMVS5Data::Load accepts it. Where the loader gives only
// yes or no, the check also says where the first fault lies and what was expected there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/macro_group.h"
#include "store/user_account.h"

namespace client {

// The groups and accounts of a valid file, as the server loads them.
struct DataFileContent {
  std::vector<std::unique_ptr<CMVS5MacroGroup>> groups;
  std::vector<UserAccount> users;
  // The counter the server goes on from: the file's, raised to the highest UID read.
  uint32_t uid_counter = 0;
};

struct DataFileCheck {
  bool ok = false;
  uint64_t size = 0;  // of the whole file

  // The first fault (when !ok): its byte offset from the start of the file, and what is wrong
  // there, without the offset.
  uint64_t offset = 0;
  std::string fault;

  // What a valid file holds.
  uint32_t groups = 0;
  uint64_t macros = 0;  // every node but the groups' roots
  uint32_t users = 0;
  uint32_t uid_counter = 0;  // as in DataFileContent
  // What the server accepts but suggests damage (size fields that disagree with the records,
  // ignored bytes, GUIDs or names that make a group or an account unreachable).
  std::vector<std::string> warnings;
};

// Checks the bytes of a whole data file. When the file is valid and `content` is not null,
// `content` receives the groups and accounts.
DataFileCheck CheckDataFile(std::span<const std::byte> file, DataFileContent* content);

// Reads the file at `path` (never its backup in its place) and checks it. False, with `error`
// set ("open: No such file or directory"), when the file cannot be opened or read.
bool CheckDataFileAt(const std::string& path, DataFileCheck& check, DataFileContent* content,
                     std::string& error);

// A name as messages show it: UTF-8 in double quotes, with quotes, backslashes and control
// characters escaped.
std::string QuoteName(std::u16string_view name);

}  // namespace client
