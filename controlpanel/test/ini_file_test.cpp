/*
 * Checks the INI reader and writer through real files in a temporary folder. Unedited text written
 * back gives the same bytes. Reading ends at the first zero byte. Writing converts through the
 * LC_CTYPE character set, and missing files or folder paths fail. Three tests set LC_CTYPE first
 * because the conversions follow it.
 */
#include "ini_file.h"

#include <gtest/gtest.h>

#include <clocale>

#include "support/server_process.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(IniFile, UneditedTextSavesToTheSameBytes) {
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  const std::string cases[] = {
      "[Main]",                                               // one line, no line break
      "[Main]\r\nNetworkTCPPort=25552\r\n",                   // CR LF
      "[Main]\nDataFile=/srv/m\xC3\xBCller.dat\n\tx=1\n",     // LF, UTF-8, a tab
      "",
  };
  TempDir dir;
  for (const std::string& bytes : cases) {
    WriteFile(dir / "a.ini", bytes);
    const std::optional<IniText> ini = ReadIniFile(dir / "a.ini");
    ASSERT_TRUE(ini);
    // The reader turns CR LF into LF, so the editor never holds a CR; the line-break flag beside
    // the text puts CR LF back on write.
    EXPECT_EQ(ini->text.find(u'\r'), std::u16string::npos) << bytes;  // shown as plain lines
    ASSERT_TRUE(WriteIniFile(dir / "b.ini", *ini));
    EXPECT_EQ(ReadFile(dir / "b.ini"), bytes);
  }
}

TEST(IniFile, ReadStopsAtTheFirstZeroByte) {
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  TempDir dir;
  // A UTF-16 file shows up to its first 0 byte: here, one character.
  WriteFile(dir / "a.ini", std::string("[\0M\0a\0i\0n\0]\0", 12));
  const std::optional<IniText> ini = ReadIniFile(dir / "a.ini");
  ASSERT_TRUE(ini);
  EXPECT_EQ(ini->text, u"[");
}

TEST(IniFile, WritesInTheLocaleCharacterSet) {
  ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
  TempDir dir;
  // The flag set to true makes each LF come out as CR LF, and a character the C locale cannot
  // encode comes out as '?'.
  ASSERT_TRUE(WriteIniFile(dir / "a.ini", {u"A=\u00C4\nB=1\n", true}));
  EXPECT_EQ(ReadFile(dir / "a.ini"), "A=?\r\nB=1\r\n");
  // Puts the UTF-8 locale back so that the C locale does not stay in force for the tests that run
  // after this one.
  setlocale(LC_CTYPE, "C.UTF-8");
}

TEST(IniFile, MissingOrUnwritableFile) {
  TempDir dir;
  EXPECT_FALSE(ReadIniFile(dir / "missing.ini"));
  EXPECT_FALSE(WriteIniFile(dir.path(), {u"x", false}));  // a folder cannot be written
  EXPECT_FALSE(WriteIniFile(dir / "no/such/folder.ini", {u"x", false}));
}

}  // namespace
