// `mvs5ctl datafile check` and `datafile dump` on files written by the store and on damaged
// copies of them: the offset and reason of the first fault, agreement with the server's loader,
// the dump's content (and never a password), trees too deep for recursion.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/data_file_check.h"
#include "ctl_runner.h"
#include "platform/bytes.h"
#include "platform/guid.h"
#include "platform/text.h"
#include "store/data.h"
#include "support/server_process.h"
#include "support/store_builder.h"

namespace testing_support {
namespace {

using nlohmann::json;

using ctl_test::CtlResult;

// The data-file commands need no server and no password.
CtlResult RunCtl(const std::vector<std::string>& args) {
  // Removes MVS5_PASSWORD and allows 60 seconds instead of the default 30, which the 100,000-level
  // tree needs.
  return ctl_test::RunCtl(args, {{"MVS5_PASSWORD", ""}}, "", std::chrono::seconds(60));
}

// Reads a 32-bit field of the file image at a byte offset with platform::LoadU32; PutU32 is the
// matching write, used to damage copies.
uint32_t GetU32(const std::string& bytes, size_t at) {
  return platform::LoadU32(reinterpret_cast<const std::byte*>(bytes.data() + at));
}

void PutU32(std::string& bytes, size_t at, uint32_t value) {
  platform::StoreU32(reinterpret_cast<std::byte*>(bytes.data() + at), value);
}

// The raw 16 GUID bytes, used to find where a group or macro record sits in the saved file.
std::string GuidBytes(const platform::Guid& guid) {
  return std::string(reinterpret_cast<const char*>(guid.bytes.data()), guid.bytes.size());
}

std::string Text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A separate base64 decoder for comparing dump data with the store. Each digit adds 6 bits, and
// once 8 or more are pending a byte is taken from the top of them. "AAAA" gives 24 bits and three
// zero bytes; two digits and "==" give 12 bits, one byte, and 4 leftover bits that are dropped.
// Bits shifted past bit 31 were already emitted.
std::string FromBase64(const std::string& text) {
  static const std::string kDigits =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  EXPECT_EQ(text.size() % 4, 0u) << text;
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    // Padding ends the input, and any fewer than 8 pending bits are never emitted.
    if (c == '=') break;
    const size_t digit = kDigits.find(c);
    EXPECT_NE(digit, std::string::npos) << text;
    bits = bits << 6 | static_cast<uint32_t>(digit);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xFF);
    }
  }
  return out;
}

// The server's own loader serves as the reference the check must agree with.
bool LoadAccepts(const std::string& path) {
  CMVS5Data data;
  return data.Load(path);
}

// Fixed GUIDs. The suite locates records by searching the saved file for these bytes and takes the
// first occurrence as the record's position.
const platform::Guid kAlpha = TestGuid(1), kBeta = TestGuid(2), kM1 = TestGuid(11),
                     kM11 = TestGuid(12), kM111 = TestGuid(13), kM12 = TestGuid(14),
                     kM2 = TestGuid(15), kB1 = TestGuid(21);
const std::string kBinary("\x00\xFF\x10\x80", 4);  // 4 bytes: base64 with a 1-byte tail

// Two groups, six macros, three accounts. Alpha's tree:
//   m1 "one" (m11 "eleven" (m111 "x"), m12 binary), m2 "two!"
void BuildSample(StoreBuilder& store) {
  // Accounts made in this order get UIDs 1, 2 and 3, as the dump confirms.
  store.User(u"Admin", u"Sup3rSecret", UserAdmin);            // UID 1
  store.User(u"bob", u"Sup3rSecret-bob", UserNoGroupCreate);  // UID 2
  store.User(u"carl", u"pw", 0);                              // UID 3
  // Alpha is open and owned by UID 2, with a grant entry for UID 3 and a plain entry for UID 2.
  // The dump shows these as "UID 3 grant (read), UID 2 (none)".
  CMVS5MacroGroup& alpha = store.Group(kAlpha, u"Alpha", GroupOpen, 2, {3 | AccessEntryGrant, 2});
  CMVS5Macro& m1 = store.Macro(alpha, kM1, "one");
  store.Macro(store.Macro(m1, kM11, "eleven"), kM111, "x");
  store.Macro(m1, kM12, kBinary);
  store.Macro(alpha, kM2, "two!");
  // A non-ASCII name of 4 UTF-16 units; Beta is read-only, closed and owned by UID 1.
  CMVS5MacroGroup& beta =
      store.Group(kBeta, u"B\u00EAta", GroupReadOnly, 1, {1 | AccessEntryGrant});
  const std::string root_data = "rootdata";
  // 8 bytes of data on Beta's root, which the dump shows as "data: 8 bytes".
  beta.SetData({reinterpret_cast<const std::byte*>(root_data.data()), root_data.size()});
  store.Macro(beta, kB1, "b");
}

// The sample file and where its records start, found by the GUIDs that open macro records.
struct Sample {
  std::string file;
  // Byte offsets. alpha and beta are where the group records start, the m fields where macro
  // records start, users where the user section starts, and bob where the second account's record
  // starts.
  size_t alpha, beta, m1, m11, m111, m12, m2, users, bob;
};

// The sample is saved once per suite. Each test changes copies of its bytes in memory and writes
// them to new files.
class DataFileTool : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    StoreBuilder store;
    BuildSample(store);
    ASSERT_TRUE(store.SaveTo(*dir_ / "sample.dat"));
    Sample& s = sample_;
    s.file = ReadFile(*dir_ / "sample.dat");
    const auto at = [&](const platform::Guid& guid) {
      const size_t found = s.file.find(GuidBytes(guid));
      EXPECT_NE(found, std::string::npos);
      return found;
    };
    // Counts back from the first copy of the group GUID by 28 bytes, plus 2 per name unit and 4
    // per access entry. That is 28 + 10 + 8 = 46 for Alpha and 28 + 8 + 4 = 40 for Beta. The
    // asserts confirm that Alpha starts right after the 12-byte file header and Beta right after
    // Alpha's record.
    s.alpha = at(kAlpha) - (28 + 2 * 5 + 4 * 2);
    s.beta = at(kBeta) - (28 + 2 * 4 + 4 * 1);
    // A macro record begins with its GUID, so the GUID's position is the record's start; the
    // damage cases report faults at exactly these offsets.
    s.m1 = at(kM1);
    s.m11 = at(kM11);
    s.m111 = at(kM111);
    s.m12 = at(kM12);
    s.m2 = at(kM2);
    // The header's first field gives the offset where the user section starts. The warning case
    // for a header size that is too small quotes this same offset.
    s.users = GetU32(s.file, 0);
    // Steps past the 16-byte section header and Admin's record, sized from the same name and
    // password.
    s.bob = s.users + 16 + UserRecordSize({u"Admin", u"Sup3rSecret", 0, 0});
    ASSERT_EQ(s.alpha, 12u);
    ASSERT_EQ(s.beta, s.alpha + GetU32(s.file, s.alpha));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Writes `bytes` to a file of the suite's folder and returns its path.
  static std::string Put(const std::string& name, const std::string& bytes) {
    const std::string path = *dir_ / name;
    // A new file each time: rewriting a file in place makes the file system flush it at close.
    unlink(path.c_str());
    WriteFile(path, bytes);
    return path;
  }

  static TempDir* dir_;
  static Sample sample_;
};

TempDir* DataFileTool::dir_ = nullptr;
Sample DataFileTool::sample_;

TEST_F(DataFileTool, AValidFileChecksWithItsCounts) {
  const std::string path = *dir_ / "sample.dat";
  // The counts follow BuildSample: 2 groups, 6 macros, 3 accounts, and the counter at the highest
  // UID handed out.
  const std::string summary = "OK: " + std::to_string(sample_.file.size()) +
                              " bytes, groups 2, macros 6, accounts 3, UID counter 3\n";
  const CtlResult text = RunCtl({"datafile", "check", path});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, summary);
  EXPECT_EQ(text.err, "");

  // --json before the subcommand and after it.
  for (const auto& args : {std::vector<std::string>{"--json", "datafile", "check", path},
                           std::vector<std::string>{"datafile", "check", path, "--json"}}) {
    const CtlResult result = RunCtl(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const json report = json::parse(result.out);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["size"], sample_.file.size());
    EXPECT_EQ(report["groups"], 2);
    EXPECT_EQ(report["macros"], 6);
    EXPECT_EQ(report["users"], 3);
    EXPECT_EQ(report["uid_counter"], 3);
    EXPECT_EQ(report["warnings"], json::array());
    EXPECT_FALSE(report.contains("offset"));
  }
}

TEST_F(DataFileTool, TheBackupAnInterruptedSaveLeavesChecksOk) {
  TempDir dir;
  const std::string path = dir / "d.dat";
  StoreBuilder old;
  BuildSample(old);
  ASSERT_TRUE(old.SaveTo(path));

  // A save of other content, stopped right after it renamed the data file to the backup.
  constexpr int kStopped = 42;
  // The save runs in a child process so it can be stopped for real. The probe calls _exit just
  // after the data file was renamed to the backup, which leaves the path empty. _exit also skips
  // the child's atexit handlers and static destructors, which belong to the parent's test run.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StoreBuilder next;
    next.Group(TestGuid(40), u"Next", GroupOpen);
    next.data.SetSaveProbe([](CMVS5Data::SavePoint point) {
      if (point == CMVS5Data::SavePoint::DataRenamedToBackup) _exit(kStopped);
    });
    _exit(next.SaveTo(path) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Exit 42 shows that the probe fired, rather than the save finishing or failing on its own.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kStopped);
  ASSERT_FALSE(FileExists(path));

  // The backup holds the old sample, so it reports the same size and counts as the suite's file.
  const CtlResult backup = RunCtl({"datafile", "check", path + ".bak"});
  EXPECT_EQ(backup.exit_code, 0) << backup.out << backup.err;
  EXPECT_EQ(backup.out, "OK: " + std::to_string(sample_.file.size()) +
                            " bytes, groups 2, macros 6, accounts 3, UID counter 3\n");

  // The data file itself is gone: it cannot be read, and the message points at the backup.
  const CtlResult missing = RunCtl({"datafile", "check", path});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find(path + ".bak"), std::string::npos) << missing.err;
}

TEST_F(DataFileTool, AFileThatCannotBeReadExitsWith3) {
  // Both commands, in text and JSON: a file that cannot be opened exits 3 with the open error and
  // empty stdout.
  for (const char* command : {"check", "dump"}) {
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args{"datafile", command, *dir_ / "none.dat"};
      if (as_json) args.push_back("--json");
      const CtlResult result = RunCtl(args);
      EXPECT_EQ(result.exit_code, 3) << command;
      EXPECT_EQ(result.out, "") << command;
      EXPECT_NE(result.err.find("none.dat: open: No such file or directory"), std::string::npos)
          << result.err;
    }
  }
  // A folder opens but cannot be read.
  const CtlResult folder = RunCtl({"datafile", "check", dir_->path()});
  EXPECT_EQ(folder.exit_code, 3);
  EXPECT_NE(folder.err.find("read: Is a directory"), std::string::npos) << folder.err;
}

// Each damaged copy of the sample: the offset and reason of the first fault, the same report from
// dump, and the server's loader refusing the file exactly when the check does.
TEST_F(DataFileTool, DamagedFilesReportTheOffsetOfTheFirstFault) {
  const Sample& s = sample_;
  // Copies the sample and applies one change to the copy.
  const auto with = [&](auto change) {
    std::string bytes = s.file;
    change(bytes);
    return bytes;
  };
  // A file cut inside a record, with the size fields before the cut made to fit, so that the
  // reading gets as far as the cut.
  const auto cut_at = [&](size_t cut, size_t group) {
    // For the m111 case, the cut keeps the 24 bytes of m111's record that come before its single
    // data byte, so the report reads "25 bytes expected, 24 left".
    std::string bytes = s.file.substr(0, cut);
    PutU32(bytes, 0, static_cast<uint32_t>(cut));
    PutU32(bytes, group, static_cast<uint32_t>(cut - group));
    return bytes;
  };
  // Beta's record size, quoted in the expected text for a cut inside Beta's record.
  const std::string m2_guid = platform::GuidToString(kM2);
  const std::string beta_total = std::to_string(GetU32(s.file, s.beta));
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t offset;
    std::string text;
  };
  // Each case gives the bytes, the offset where the fault is reported, and a fragment of the
  // message. As the messages show, the file version sits 4 bytes into the file. A group record
  // starts with its size, with its version 4 bytes in. A macro record holds its data size 16 bytes
  // in and its child count 20 bytes in. The user section holds its version, UID counter and
  // account count 4, 8 and 12 bytes in. A child count of 1 on the leaf m12 sends the walk past
  // Alpha's end, so it is reported at beta.
  const std::vector<Case> cases = {
      {"empty file", "", 0, "the file header needs 12 bytes, the file has 0"},
      {"shorter than the header", s.file.substr(0, 11), 0,
       "the file header needs 12 bytes, the file has 11"},
      {"header size beyond the file",
       with([&](std::string& b) { PutU32(b, 0, static_cast<uint32_t>(b.size() + 1)); }), 0,
       "more than the file's " + std::to_string(s.file.size())},
      {"cut short, header size field intact", s.file.substr(0, s.beta + 40), 0,
       "the file is cut short"},
      {"file version", with([](std::string& b) { PutU32(b, 4, 2); }), 4,
       "file version 2, expected 1"},
      {"cut inside a group record", with([&](std::string& b) {
         // The header size is set to Beta's start, which keeps it within the shortened file, so
         // the fault found is the cut group record.
         b.resize(s.beta + 40);
         PutU32(b, 0, static_cast<uint32_t>(s.beta));
       }),
       s.beta,
       "group record 2 of 2 (\"B\u00EAta\") runs past the end of the file: " + beta_total +
           " bytes expected, 40 left"},
      {"group record version", with([&](std::string& b) { PutU32(b, s.beta + 4, 7); }), s.beta + 4,
       "group record 2 of 2: record version 7, expected 1"},
      {"group record too small for its name and access list",
       with([&](std::string& b) { PutU32(b, s.alpha, 40); }), s.alpha,
       "group record 1 of 2: record size 40 is too small for its header, 5 name units and 2 "
       "access entries (46 bytes)"},
      {"cut inside a nested macro's data", cut_at(s.m111 + 24, s.alpha), s.m111,
       "group record 1 of 2 (\"Alpha\"): macro " + platform::GuidToString(kM111) +
           " with 1 data bytes runs past the end of the file: 25 bytes expected, 24 left"},
      {"cut inside a nested macro's header", cut_at(s.m12 + 10, s.alpha), s.m12,
       "group record 1 of 2 (\"Alpha\"): a macro record runs past the end of the file: its "
       "24-byte header expected, 10 left"},
      {"more children than the record holds",
       with([&](std::string& b) { PutU32(b, s.m12 + 20, 1); }), s.beta,
       "a macro record runs past the end of the group record (offset " + std::to_string(s.beta) +
           ")"},
      {"macro data beyond its group record",
       with([&](std::string& b) { PutU32(b, s.m2 + 16, 1000); }), s.m2,
       "macro " + m2_guid + " with 1000 data bytes runs past the end of the group record"},
      {"macro with empty data", with([&](std::string& b) { PutU32(b, s.m11 + 16, 0); }), s.m11,
       "group record 1 of 2 (\"Alpha\"): macro " + platform::GuidToString(kM11) +
           " has data size 0"},
      {"duplicate sibling GUIDs",
       with([&](std::string& b) { b.replace(s.m12, 16, GuidBytes(kM11)); }), s.m12,
       "macro " + platform::GuidToString(kM11) + " has the GUID of an earlier sibling"},
      {"user section header cut", s.file.substr(0, s.users + 8), s.users,
       "the user section runs past the end of the file: its 16-byte header expected, 8 left"},
      {"user record cut", s.file.substr(0, s.bob + 30), s.bob,
       "user record 2 of 3 runs past the end of the file: 56 bytes expected, 30 left"},
      {"user record header cut", s.file.substr(0, s.bob + 12), s.bob,
       "user record 2 of 3 runs past the end of the file: its 20-byte header expected, 12 left"},
      {"more accounts than the section holds",
       with([&](std::string& b) { PutU32(b, s.users + 12, 4); }), s.file.size(),
       "user record 4 of 4 runs past the end of the file"},
  };
  // For each case, the loader refuses the file and the check exits 1 with one line, "offset N:
  // fault". The JSON report gives the same offset, the damaged file's size and the same fault
  // text, and dump prints exactly the check's report instead of a dump.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put("damaged.dat", c.bytes);
    EXPECT_FALSE(LoadAccepts(path));

    const CtlResult text = RunCtl({"datafile", "check", path});
    EXPECT_EQ(text.exit_code, 1) << text.err;
    const std::string prefix = "offset " + std::to_string(c.offset) + ": ";
    EXPECT_EQ(text.out.rfind(prefix, 0), 0u) << text.out;
    EXPECT_NE(text.out.find(c.text), std::string::npos) << text.out;
    EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 1) << text.out;

    const CtlResult as_json = RunCtl({"--json", "datafile", "check", path});
    EXPECT_EQ(as_json.exit_code, 1);
    const json report = json::parse(as_json.out);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["offset"], c.offset);
    EXPECT_EQ(report["size"], c.bytes.size());
    EXPECT_EQ(prefix + report["fault"].get<std::string>() + "\n", text.out);

    // A file that fails the check is not dumped: the same report instead.
    const CtlResult dump = RunCtl({"datafile", "dump", path});
    EXPECT_EQ(dump.exit_code, 1);
    EXPECT_EQ(dump.out, text.out);
    const CtlResult dump_json = RunCtl({"datafile", "dump", path, "--json"});
    EXPECT_EQ(dump_json.exit_code, 1);
    EXPECT_EQ(dump_json.out, as_json.out);
  }
}

// What the server loads without complaint but points at damage: exit 0 and a warning.
TEST_F(DataFileTool, OddButLoadableFilesPassWithWarnings) {
  const Sample& s = sample_;
  const auto with = [&](auto change) {
    std::string bytes = s.file;
    change(bytes);
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    std::string warning;  // empty: none expected
    std::string counts;
  };
  const std::string full = "groups 2, macros 6, accounts 3, UID counter 3";
  // Each case loads, so the check exits 0 and prints the summary. A file that ends where the user
  // section would start counts as having no accounts and a counter of 0.
  const std::vector<Case> cases = {
      {"header size field too small", with([](std::string& b) { PutU32(b, 0, 12); }),
       "offset 0: the header gives 12 bytes for itself and the group records, but they end at "
       "offset " +
           std::to_string(s.users),
       full},
      {"group record size larger than its records",
       with([&](std::string& b) { PutU32(b, s.alpha, GetU32(b, s.alpha) + 4); }),
       "offset 12: group record 1 of 2 (\"Alpha\") gives its size as", full},
      {"root record size field wrong", with([&](std::string& b) { PutU32(b, s.beta + 24, 1); }),
       "offset " + std::to_string(s.beta + 24) +
           ": group record 2 of 2 (\"B\u00EAta\") gives its root macro record's size as 1 bytes",
       full},
      {"two groups with one GUID",
       with([&](std::string& b) { b.replace(s.beta + 40, 16, GuidBytes(kAlpha)); }),
       "group record 2 of 2 (\"B\u00EAta\") has the GUID " + platform::GuidToString(kAlpha) +
           " of group record 1 of 2 (\"Alpha\")",
       full},
      {"bytes after the last account", s.file + "junk",
       "offset " + std::to_string(s.file.size()) + ": 4 bytes after the last account are ignored",
       full},
      {"UID counter below a UID", with([&](std::string& b) { PutU32(b, s.users + 8, 1); }),
       "the UID counter 1 is below the UID of account \"carl\" (3)", full},
      {"user section version", with([&](std::string& b) { PutU32(b, s.users + 4, 9); }),
       "user section version 9, expected 1", full},
      {"no user section", s.file.substr(0, s.users), "",
       "groups 2, macros 6, accounts 0, UID counter 0"},
      {"an empty store", std::string("\x0C\0\0\0\x01\0\0\0\0\0\0\0", 12), "",
       "groups 0, macros 0, accounts 0, UID counter 0"},
  };
  // The summary is the first line. With a warning, exactly one "warning: " line follows it and the
  // JSON holds that one warning; without one, neither form shows a warning.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Put("odd.dat", c.bytes);
    EXPECT_TRUE(LoadAccepts(path));

    const CtlResult text = RunCtl({"datafile", "check", path});
    EXPECT_EQ(text.exit_code, 0) << text.out << text.err;
    EXPECT_EQ(
        text.out.rfind("OK: " + std::to_string(c.bytes.size()) + " bytes, " + c.counts + "\n", 0),
        0u)
        << text.out;
    const CtlResult as_json = RunCtl({"--json", "datafile", "check", path});
    EXPECT_EQ(as_json.exit_code, 0);
    const json warnings = json::parse(as_json.out)["warnings"];
    if (c.warning.empty()) {
      EXPECT_EQ(text.out.find("warning:"), std::string::npos) << text.out;
      EXPECT_TRUE(warnings.empty()) << warnings;
    } else {
      // One warning line, after the summary.
      const size_t line = text.out.find("\nwarning: ");
      EXPECT_NE(line, std::string::npos) << text.out;
      // Requires the warning text to come after the start of the warning line, not inside the
      // summary.
      EXPECT_GT(text.out.find(c.warning), line) << text.out;
      EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
      ASSERT_EQ(warnings.size(), 1u) << warnings;
      EXPECT_NE(warnings[0].get<std::string>().find(c.warning), std::string::npos) << warnings;
    }
  }
}

// The check and the loader must agree on every file: each prefix of the sample and each byte
// of it changed in turn. In process, through the library the tool uses.
TEST_F(DataFileTool, CheckAgreesWithTheLoaderOnEveryCutAndChangedByte) {
  // Runs CheckDataFile in process against LoadAccepts on every prefix shorter than the sample, and
  // on every byte set to 0x00, 0x01, 0x7F and 0xFF. A refused file must carry an offset within the
  // file and a non-empty fault.
  const std::string path = *dir_ / "sweep.dat";
  const auto agree = [&](const std::string& bytes, const std::string& what) {
    unlink(path.c_str());  // see Put
    WriteFile(path, bytes);
    const client::DataFileCheck check = client::CheckDataFile(
        {reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()}, nullptr);
    ASSERT_EQ(check.ok, LoadAccepts(path)) << what << ": " << check.fault;
    if (!check.ok) {
      ASSERT_LE(check.offset, bytes.size()) << what;
      ASSERT_FALSE(check.fault.empty()) << what;
    }
  };
  const std::string& file = sample_.file;
  for (size_t length = 0; length < file.size(); ++length) {
    agree(file.substr(0, length), "cut at " + std::to_string(length));
    // An ASSERT inside the lambda returns only from the lambda, so HasFatalFailure stops the sweep
    // at the first disagreement instead of going on to thousands more files.
    if (HasFatalFailure()) return;
  }
  for (size_t at = 0; at < file.size(); ++at) {
    for (const unsigned char value : {0x00, 0x01, 0x7F, 0xFF}) {
      std::string bytes = file;
      // A byte that already has the value would repeat the unchanged file, so that value is
      // skipped.
      if (static_cast<unsigned char>(bytes[at]) == value) continue;
      bytes[at] = static_cast<char>(value);
      agree(bytes, "byte " + std::to_string(at) + " set to " + std::to_string(value));
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(DataFileTool, DumpShowsTheTreeAndAccountsButNoPassword) {
  const auto g = [](const platform::Guid& guid) { return platform::GuidToString(guid); };
  // Each group gets a line with its GUID and quoted name, then its owner, flags with words, access
  // entries with rights, root data size, and the macro tree indented two spaces per level. The
  // accounts follow with their flag words. Flags 1 read as open, 2 as closed and read-only.
  const std::vector<std::string> lines = {
      "group " + g(kAlpha) + " \"Alpha\"",
      "  owner: UID 2",
      "  flags: 1 (open)",
      "  access: UID 3 grant (read), UID 2 (none)",
      "  data: 0 bytes",
      "  macros:",
      "    " + g(kM1) + " 3 bytes",
      "      " + g(kM11) + " 6 bytes",
      "        " + g(kM111) + " 1 bytes",
      "      " + g(kM12) + " 4 bytes",
      "    " + g(kM2) + " 4 bytes",
      "group " + g(kBeta) + " \"B\u00EAta\"",
      "  owner: UID 1",
      "  flags: 2 (closed, read-only)",
      "  access: UID 1 grant (read)",
      "  data: 8 bytes",
      "  macros:",
      "    " + g(kB1) + " 1 bytes",
      "accounts: 3, UID counter 3",
      "  UID 1 \"Admin\" admin",
      "  UID 2 \"bob\" no-group-create",
      "  UID 3 \"carl\"",
  };
  std::string expected;
  for (const std::string& line : lines) expected += line + "\n";
  const CtlResult text = RunCtl({"datafile", "dump", *dir_ / "sample.dat"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  EXPECT_EQ(text.out, expected);
  EXPECT_EQ(text.err, "");

  const CtlResult as_json = RunCtl({"--json", "datafile", "dump", *dir_ / "sample.dat"});
  EXPECT_EQ(as_json.exit_code, 0) << as_json.err;
  for (const CtlResult* result : {&text, &as_json}) {
    // Both stored passwords start with Sup3rSecret, so one search covers Admin's and bob's. The
    // JSON must not even have a "password" key.
    EXPECT_EQ(result->out.find("Sup3rSecret"), std::string::npos);
    EXPECT_EQ(result->err.find("Sup3rSecret"), std::string::npos);
  }
  EXPECT_EQ(as_json.out.find("password"), std::string::npos);
}

// The JSON dump against the store it was saved from: every field, the order, the data bytes.
TEST_F(DataFileTool, JsonDumpMatchesTheStore) {
  // A second builder fed by BuildSample gives the store that the file was saved from, for
  // comparison.
  StoreBuilder store;
  BuildSample(store);
  const CtlResult result = RunCtl({"datafile", "dump", "--json", *dir_ / "sample.dat"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const json dump = json::parse(result.out);

  EXPECT_EQ(dump["uid_counter"], 3);
  const auto& groups = store.data.groups();
  ASSERT_EQ(dump["groups"].size(), groups.size());
  for (size_t g = 0; g < groups.size(); ++g) {
    const CMVS5MacroGroup& group = *groups[g];
    const json& out = dump["groups"][g];
    EXPECT_EQ(out["guid"], platform::GuidToString(group.guid()));
    EXPECT_EQ(out["name"], platform::ToUtf8(group.name()));
    EXPECT_EQ(out["owner"], group.owner_uid());
    EXPECT_EQ(out["flags"], group.flags());
    ASSERT_EQ(out["access"].size(), group.access_list().size());
    for (size_t i = 0; i < group.access_list().size(); ++i) {
      // Each entry packs a UID under AccessEntryUidMask together with the AccessEntryGrant bit.
      const uint32_t entry = group.access_list()[i];
      EXPECT_EQ(out["access"][i]["uid"], entry & AccessEntryUidMask);
      EXPECT_EQ(out["access"][i]["grant"], (entry & AccessEntryGrant) != 0);
    }
    EXPECT_EQ(FromBase64(out["data"].get<std::string>()), Text(group.data()));

    // Both trees side by side, depth first.
    std::vector<std::pair<const CMVS5Macro*, const json*>> pending{{&group, &out["macros"]}};
    size_t compared = 0;
    while (!pending.empty()) {
      const auto [node, children] = pending.back();
      pending.pop_back();
      ASSERT_EQ(children->size(), node->children().size()) << platform::GuidToString(node->guid());
      for (size_t i = 0; i < node->children().size(); ++i) {
        const CMVS5Macro& child = *node->children()[i];
        const json& macro = (*children)[i];
        EXPECT_EQ(macro["guid"], platform::GuidToString(child.guid()));
        EXPECT_EQ(macro["size"], child.data_size());
        EXPECT_EQ(FromBase64(macro["data"].get<std::string>()), Text(child.data()));
        pending.push_back({&child, &macro["children"]});
        ++compared;
      }
    }
    EXPECT_EQ(compared, g == 0 ? 5u : 1u);
  }

  const auto& users = store.data.users();
  ASSERT_EQ(dump["users"].size(), users.size());
  for (size_t u = 0; u < users.size(); ++u) {
    const json& out = dump["users"][u];
    EXPECT_EQ(out["uid"], users[u].uid);
    EXPECT_EQ(out["name"], platform::ToUtf8(users[u].name));
    EXPECT_EQ(out["flags"], users[u].flags);
    EXPECT_EQ(out["admin"], (users[u].flags & UserAdmin) != 0);
    EXPECT_EQ(out.size(), 5u) << out;  // uid, name, flags, admin, no_group_create
  }
}

// A chain of 100,000 macros: printed and dumped as JSON without recursing per level.
TEST_F(DataFileTool, ADeepTreeIsCheckedAndDumped) {
  constexpr uint32_t kDepth = 100000;
  // Copies the level number into bytes 8 to 11 of TestGuid(0), giving each of the 100,000 levels
  // its own GUID.
  const auto guid = [](uint32_t n) {
    platform::Guid g = TestGuid(0);
    std::memcpy(g.bytes.data() + 8, &n, sizeof n);
    return g;
  };
  StoreBuilder store;
  // The group is the first parent, and each new macro becomes the parent of the next, which makes
  // a single chain.
  CMVS5Macro* tip = &store.Group(TestGuid(50), u"Deep", GroupOpen);
  for (uint32_t level = 1; level <= kDepth; ++level) tip = &store.Macro(*tip, guid(level), "d");
  const std::string path = *dir_ / "deep.dat";
  ASSERT_TRUE(store.SaveTo(path));

  const CtlResult check = RunCtl({"datafile", "check", path});
  EXPECT_EQ(check.exit_code, 0) << check.err;
  EXPECT_NE(check.out.find("groups 1, macros 100000, accounts 0"), std::string::npos) << check.out;

  const CtlResult text = RunCtl({"datafile", "dump", path});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // Six lines for the group (header, owner, flags, access, data, macros), one per macro, and the
  // accounts line. There are no account lines, because the store has no accounts. The deepest line
  // carries a "[level N]" label.
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 6 + kDepth + 1);
  EXPECT_NE(text.out.find("[level 100000] " + platform::GuidToString(guid(kDepth)) + " 1 bytes\n"),
            std::string::npos);

  const CtlResult as_json = RunCtl({"--json", "datafile", "dump", path});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  const json dump = json::parse(as_json.out);
  // Walks the JSON nesting in a loop rather than by recursion. Each level must hold exactly one
  // macro, and the last GUID must be that of level 100,000.
  const json* level = &dump["groups"][0]["macros"];
  uint32_t depth = 0;
  std::string deepest;
  while (!level->empty()) {
    ASSERT_EQ(level->size(), 1u);
    deepest = (*level)[0]["guid"];
    level = &(*level)[0]["children"];
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(deepest, platform::GuidToString(guid(kDepth)));
}

TEST_F(DataFileTool, HelpSaysWhatEachSubcommandDoes) {
  // Each datafile subcommand's help must mention the FILE argument, --json and the exit codes.
  for (const std::string command : {"check", "dump"}) {
    const CtlResult help = RunCtl({"datafile", command, "--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_NE(help.out.find("FILE"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--json"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos) << help.out;
  }
  // Without FILE, the command is a usage error and exits 2.
  const CtlResult none = RunCtl({"datafile", "check"});
  EXPECT_EQ(none.exit_code, 2);
}

}  // namespace
}  // namespace testing_support
