// The check walks the file as CMVS5Data::Load does, record by record with the same readers, and
// takes their verdict. Only when a reader refuses does it look closer, with the finer-grained
// readers underneath, to find the offset and the reason.
#include "client/data_file_check.h"

#include <array>
#include <cstdio>
#include <map>
#include <utility>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/guid.h"
#include "platform/rwlock.h"
#include "platform/text.h"
#include "store/data.h"
#include "store/macro_path.h"

namespace client {
namespace {

std::string Num(uint64_t n) { return std::to_string(n); }

// Shared by Run and CheckDataFileAt, so an oversized file gets the same verdict whether it is
// checked in memory or from disk; offset 0 because the file as a whole is at fault.
void SizeFault(DataFileCheck& check, uint64_t size) {
  check.ok = false;
  check.size = size;
  check.offset = 0;
  check.fault = "the file has " + Num(size) + " bytes, more than the " + Num(UINT32_MAX) +
                " its 32-bit sizes can describe";
}

// Names in messages. A damaged length field can make a "name" of the rest of the file.
std::string Shown(std::u16string_view name) {
  // Example: a 1000-unit name is shown as its first 64 units quoted, then "... (1000 units)".
  constexpr size_t kShownUnits = 64;
  if (name.size() <= kShownUnits) return QuoteName(name);
  return QuoteName(name.substr(0, kShownUnits)) + "... (" + Num(name.size()) + " units)";
}

// Counts the root's descendants but not the root itself: a root with two children that have one
// child each gives 4. An explicit stack keeps deep trees off the call stack.
uint64_t CountMacros(const CMVS5Macro& root) {
  uint64_t count = 0;
  std::vector<const CMVS5Macro*> pending{&root};
  while (!pending.empty()) {
    const CMVS5Macro* node = pending.back();
    pending.pop_back();
    count += node->children().size();
    for (const auto& child : node->children()) pending.push_back(child.get());
  }
  return count;
}

// Writes its verdict into the caller's DataFileCheck. Each fault path returns straight after
// Fault, so only one fault is recorded; warnings pile up.
class Walker {
 public:
  Walker(std::span<const std::byte> file, DataFileCheck& check) : file_(file), check_(check) {}

  void Run(DataFileContent* content);

 private:
  // Works for every copy of a cursor, and for cursors built from another cursor's position, since
  // all of them point into file_.
  uint64_t OffsetOf(const platform::ReadCursor& cursor) const {
    return static_cast<uint64_t>(cursor.position() - file_.data());
  }
  void Fault(uint64_t offset, std::string text) {
    check_.ok = false;
    check_.offset = offset;
    check_.fault = std::move(text);
  }
  void Warn(std::string text) { check_.warnings.push_back(std::move(text)); }

  void GroupFault(const platform::ReadCursor& start, const std::string& label);
  void GroupWarnings(const platform::ReadCursor& start, const platform::ReadCursor& end,
                     const CMVS5MacroGroup& group, const std::string& label);
  bool ReadUsers(platform::ReadCursor& cursor, DataFileContent* content);

  std::span<const std::byte> file_;
  DataFileCheck& check_;
};

void Walker::Run(DataFileContent* content) {
  // Resets a DataFileCheck that may be reused; ok stays false until the end of Run.
  check_ = DataFileCheck();
  check_.size = file_.size();
  if (file_.size() > UINT32_MAX) return SizeFault(check_, file_.size());
  // The three header reads below are not tested; they rely on this length test.
  if (file_.size() < DataFileHeaderSize) {
    return Fault(0, "the file header needs " + Num(DataFileHeaderSize) + " bytes, the file has " +
                        Num(file_.size()));
  }
  platform::ReadCursor cursor(file_);
  uint32_t header_size = 0, version = 0, group_count = 0;
  cursor.U32(header_size);
  cursor.U32(version);
  cursor.U32(group_count);
  // Only an overrun of the file is a fault here; a header size that differs from where the records
  // end is only a warning further down.
  if (header_size > file_.size()) {
    return Fault(0, "the header gives " + Num(header_size) +
                        " bytes for itself and the group records, more than the file's " +
                        Num(file_.size()) + " (the file is cut short, or the field is wrong)");
  }
  // The version is the second field, hence offset 4.
  if (version != DataFileVersion) {
    return Fault(4, "file version " + Num(version) + ", expected " + Num(DataFileVersion));
  }

  // A second group with the GUID of an earlier one loads, but clients only ever reach the first.
  std::map<std::array<uint8_t, 16>, std::string> labels;
  for (uint32_t i = 0; i < group_count; ++i) {
    // A copy of the cursor at the record's start, kept for offsets and so that GroupFault can read
    // the record again.
    const platform::ReadCursor start = cursor;
    const std::string label = "group record " + Num(i + 1) + " of " + Num(group_count);
    std::unique_ptr<CMVS5MacroGroup> group = ReadGroupRecord(cursor);
    if (!group) return GroupFault(start, label);
    const std::string named = label + " (" + Shown(group->name()) + ")";
    GroupWarnings(start, cursor, *group, named);
    // try_emplace keeps the first group's label, which the warning for each later duplicate then
    // names.
    const auto [first, fresh] = labels.try_emplace(group->guid().bytes, named);
    if (!fresh) {
      Warn("offset " + Num(OffsetOf(start)) + ": " + named + " has the GUID " +
           platform::GuidToString(group->guid()) + " of " + first->second +
           ": clients reach only the first");
    }
    ++check_.groups;
    check_.macros += CountMacros(*group);
    // Groups go into `content` as they are read; CheckDataFile empties it again when a later fault
    // is found.
    if (content != nullptr) content->groups.push_back(std::move(group));
  }
  // Example: the header says 100 bytes but the groups end at 120; that gives a warning only.
  if (header_size != OffsetOf(cursor)) {
    Warn("offset 0: the header gives " + Num(header_size) +
         " bytes for itself and the group records, but they end at offset " +
         Num(OffsetOf(cursor)) + " (the server goes by the records)");
  }
  // A file that ends right after the groups holds no accounts.
  if (cursor.remaining() > 0 && !ReadUsers(cursor, content)) return;
  // The only place where ok becomes true, reached after every group and the user section have been
  // read.
  check_.ok = true;
}

// Finds why ReadGroupRecord refused the record at `start`, testing what it tests in its order.
void Walker::GroupFault(const platform::ReadCursor& start, const std::string& label) {
  const uint64_t at = OffsetOf(start);
  const size_t left = start.remaining();
  platform::ReadCursor c = start;
  uint32_t total = 0, version = 0, owner = 0, flags = 0, name_length = 0, entries = 0, root = 0;
  // The record size is at offset 0 and its version at offset 4, hence at + 4 in the version fault.
  if (!c.U32(total) || !c.U32(version)) {
    return Fault(at, label + " runs past the end of the file: its " + Num(GroupRecordHeaderSize) +
                         "-byte header expected, " + Num(left) + " left");
  }
  if (version != GroupRecordVersion) {
    return Fault(at + 4, label + ": record version " + Num(version) + ", expected " +
                             Num(GroupRecordVersion));
  }
  if (total > left) {
    std::string name;
    platform::ReadCursor n = start;
    std::u16string units;
    // A separate cursor skips the size, version, owner and flags to reach the name length, then
    // the access count and root size, only to name the group in the message; when the name cannot
    // be read the message leaves it out.
    if (n.Skip(16) && n.U32(name_length) && n.Skip(8) && n.Utf16(name_length, units)) {
      name = " (" + Shown(units) + ")";
    }
    return Fault(at, label + name + " runs past the end of the file: " + Num(total) +
                         " bytes expected, " + Num(left) + " left");
  }
  if (total < GroupRecordHeaderSize) {
    return Fault(at, label + ": record size " + Num(total) + " is smaller than the " +
                         Num(GroupRecordHeaderSize) + "-byte record header");
  }
  // These reads are unchecked; the tests above have already established that the whole record
  // header lies within the file.
  c.U32(owner);
  c.U32(flags);
  c.U32(name_length);
  c.U32(entries);
  c.U32(root);
  // Computed in 64 bits so that large counts cannot wrap. Example: 5 name units and 2 entries need
  // the record header plus 10 plus 8 bytes.
  const uint64_t fixed = GroupRecordHeaderSize + 2 * uint64_t{name_length} + 4 * uint64_t{entries};
  if (fixed > total) {
    return Fault(at, label + ": record size " + Num(total) + " is too small for its header, " +
                         Num(name_length) + " name units and " + Num(entries) +
                         " access entries (" + Num(fixed) + " bytes)");
  }
  std::u16string name;
  c.Utf16(name_length, name);
  c.Skip(4 * size_t{entries});
  const std::string named = label + " (" + Shown(name) + ")";

  const uint64_t record_end = at + total;
  const uint64_t root_at = OffsetOf(c);
  // Limited to what is left of the record after the fixed part, so a truncated macro shows up
  // against the record's end and not the file's.
  platform::ReadCursor root_cursor(c.position(), static_cast<size_t>(total - fixed));
  CMVS5Macro scratch;
  uint32_t failure = 0;
  // When the macro reader accepts the root here even though ReadGroupRecord refused the record, no
  // finer cause is found and a general message is given.
  if (ReadMacroRecord(root_cursor, failure, scratch)) {
    return Fault(at, named + " cannot be read");
  }
  // The reader leaves the cursor at the start of the record where it stopped.
  const uint64_t where = OffsetOf(root_cursor);
  const std::byte* record = root_cursor.position();
  const size_t room = root_cursor.remaining();
  switch (failure) {
    case RecordEmptyData:
      return Fault(where, named + ": macro " + platform::GuidToString(LoadGuid(record)) +
                              " has data size 0 (only a group's root may be empty)");
    case RecordDuplicateGuid:
      return Fault(where, named + ": macro " + platform::GuidToString(LoadGuid(record)) +
                              " has the GUID of an earlier sibling");
    case RecordTruncated: {
      // Names the file's end when the group record reaches it, otherwise the record's end offset.
      const std::string end = record_end == file_.size()
                                  ? "the end of the file"
                                  : "the end of the group record (offset " + Num(record_end) + ")";
      const std::string what = where == root_at ? "the root macro record" : "a macro record";
      // With less than a macro header left, the data size cannot be read, so only the header is
      // reported as missing.
      if (room < MacroRecordHeaderSize) {
        return Fault(where, named + ": " + what + " runs past " + end + ": its " +
                                Num(MacroRecordHeaderSize) + "-byte header expected, " + Num(room) +
                                " left");
      }
      // The data size follows the record's 16-byte GUID. Example: 100 data bytes mean
      // MacroRecordHeaderSize + 100 bytes are expected.
      const uint32_t data_size = platform::LoadU32(record + 16);
      return Fault(where, named + ": " + (where == root_at ? "the root macro record " : "macro ") +
                              platform::GuidToString(LoadGuid(record)) + " with " + Num(data_size) +
                              " data bytes runs past " + end + ": " +
                              Num(uint64_t{MacroRecordHeaderSize} + data_size) +
                              " bytes expected, " + Num(room) + " left");
    }
    default:
      return Fault(where, named + ": macro record refused (code " + Num(failure) + ")");
  }
}

// Size fields the loader does not rely on: it reads the next record right after the root
// macro record, wherever the record's total size says it ends.
void Walker::GroupWarnings(const platform::ReadCursor& start, const platform::ReadCursor& end,
                           const CMVS5MacroGroup& group, const std::string& label) {
  // `start` and `end` bracket the bytes that ReadGroupRecord consumed.
  const uint64_t at = OffsetOf(start);
  const uint64_t used = OffsetOf(end) - at;
  const uint32_t total = platform::LoadU32(start.position());
  // The root record's size field is at offset 24 of the group record.
  const uint32_t root_field = platform::LoadU32(start.position() + 24);
  // The root's share of the record: what is left after the record header, 2 bytes per name unit
  // and 4 per access entry.
  const uint64_t root_size = used - GroupRecordHeaderSize - 2 * uint64_t{group.name().size()} -
                             4 * uint64_t{group.access_list().size()};
  if (total != used) {
    Warn("offset " + Num(at) + ": " + label + " gives its size as " + Num(total) +
         " bytes, but its records take " + Num(used) +
         " (the server reads the next record right after them)");
  }
  if (root_field != root_size) {
    Warn("offset " + Num(at + 24) + ": " + label + " gives its root macro record's size as " +
         Num(root_field) + " bytes, but that record takes " + Num(root_size) +
         " (the server does not use that field)");
  }
}

// Reads the user section as CMVS5Data::ReadUserSection does, and lets that reader decide.
bool Walker::ReadUsers(platform::ReadCursor& cursor, DataFileContent* content) {
  const uint64_t at = OffsetOf(cursor);
  CMVS5Data store;
  bool accepted = false;
  {
    platform::ScopedLock guard(store.Lock(), platform::LockMode::Exclusive);
    platform::ReadCursor copy = cursor;
    accepted = store.ReadUserSection(copy);
  }

  // The section header holds, in this order, its size, version, UID counter and account count.
  uint32_t size = 0, version = 0, counter = 0, count = 0;
  const size_t left = cursor.remaining();
  if (!cursor.U32(size) || !cursor.U32(version) || !cursor.U32(counter) || !cursor.U32(count)) {
    Fault(at, "the user section runs past the end of the file: its " + Num(UserSectionHeaderSize) +
                  "-byte header expected, " + Num(left) + " left");
    return false;
  }
  std::map<std::u16string, uint32_t> names;
  std::map<uint32_t, std::u16string> uids;
  const UserAccount* highest = nullptr;
  std::vector<UserAccount> read;
  for (uint32_t i = 0; i < count; ++i) {
    const platform::ReadCursor start = cursor;
    UserAccount account;
    if (!ReadUserRecord(cursor, account)) {
      const size_t room = start.remaining();
      std::string expected = "its " + Num(UserRecordHeaderSize) + "-byte header expected";
      if (room >= UserRecordHeaderSize) {
        // The two counts at offsets 12 and 16 are added and taken at 2 bytes a unit. Example: 5
        // and 8 units mean the record header plus 26 bytes are expected.
        const uint64_t units = uint64_t{platform::LoadU32(start.position() + 12)} +
                               platform::LoadU32(start.position() + 16);
        expected = Num(UserRecordHeaderSize + 2 * units) + " bytes expected";
      }
      Fault(OffsetOf(start), "user record " + Num(i + 1) + " of " + Num(count) +
                                 " runs past the end of the file: " + expected + ", " + Num(room) +
                                 " left");
      return false;
    }
    const std::string where = "offset " + Num(OffsetOf(start)) + ": account " +
                              Shown(account.name) + " (UID " + Num(account.uid) + ")";
    // try_emplace keeps the first account with a name or a UID, and each warning names that first
    // one.
    if (const auto [first, fresh] = names.try_emplace(account.name, account.uid); !fresh) {
      Warn(where + " has the name of the account with UID " + Num(first->second) +
           ": only the first can log in");
    }
    if (const auto [first, fresh] = uids.try_emplace(account.uid, account.name); !fresh) {
      Warn(where + " has the UID of account " + Shown(first->second));
    }
    read.push_back(std::move(account));
  }
  // Tested after the walk, so a fault the walk located, with its offset, comes before this general
  // one.
  if (!accepted) {
    Fault(at, "the user section cannot be read");
    return false;
  }

  const uint64_t section = OffsetOf(cursor) - at;
  if (version != UserSectionVersion) {
    Warn("offset " + Num(at + 4) + ": user section version " + Num(version) + ", expected " +
         Num(UserSectionVersion) + " (the server does not check it)");
  }
  if (size != section) {
    Warn("offset " + Num(at) + ": the user section gives its size as " + Num(size) +
         " bytes, but its records end after " + Num(section) +
         " (the server goes by the account count)");
  }
  // Searched only once `read` is complete, so the stored pointer cannot be moved by a later
  // push_back.
  for (const UserAccount& account : read) {
    if (account.uid > counter && (highest == nullptr || account.uid > highest->uid)) {
      highest = &account;
    }
  }
  if (highest != nullptr) {
    Warn("offset " + Num(at + 8) + ": the UID counter " + Num(counter) +
         " is below the UID of account " + Shown(highest->name) + " (" + Num(highest->uid) +
         "); the server raises it to that");
  }
  if (cursor.remaining() > 0) {
    Warn("offset " + Num(OffsetOf(cursor)) + ": " + Num(cursor.remaining()) +
         " bytes after the last account are ignored");
  }

  // The totals come from the store that did the reading, not from the walk.
  platform::ScopedLock guard(store.Lock(), platform::LockMode::Shared);
  check_.users = static_cast<uint32_t>(store.users().size());
  check_.uid_counter = store.UidCounter();
  if (content != nullptr) {
    content->users = store.users();
    content->uid_counter = store.UidCounter();
  }
  return true;
}

}  // namespace

DataFileCheck CheckDataFile(std::span<const std::byte> file, DataFileContent* content) {
  DataFileCheck check;
  Walker(file, check).Run(content);
  // A failed check never leaves a partly filled `content`.
  if (!check.ok && content != nullptr) *content = DataFileContent();
  return check;
}

// Returns false only when the file cannot be opened, sized or fully read, with the text in
// `error`; it returns true whenever `check` holds a verdict, including the size fault.
bool CheckDataFileAt(const std::string& path, DataFileCheck& check, DataFileContent* content,
                     std::string& error) {
  platform::File file;
  platform::FileStatus status = platform::File::OpenForReading(path, file);
  uint64_t size = 0;
  if (status.ok()) status = file.Size(size);
  if (!status.ok()) {
    error = status.ToString();
    return false;
  }
  // Tested before allocating, so a file too large to check is never read into memory.
  if (size > UINT32_MAX) {
    check = DataFileCheck();
    SizeFault(check, size);
    return true;
  }
  // The buffer is not zeroed first; the read fills it and a short read is refused below.
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(size);
  size_t got = 0;
  status = file.Read(buffer.get(), size, got);
  if (!status.ok()) {
    error = status.ToString();
    return false;
  }
  if (got < size) {
    error = "read: the file shrank while it was read";
    return false;
  }
  check = CheckDataFile({buffer.get(), size}, content);
  return true;
}

// A quote or a backslash gets a backslash in front, and control bytes and DEL become \xNN (a tab
// becomes \x09); bytes from 0x80 up, the UTF-8 of other characters, pass through unchanged.
std::string QuoteName(std::u16string_view name) {
  std::string out = "\"";
  for (const char c : platform::ToUtf8(name)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace client
