// The server's INI file as the control panel edits it: text in the locale's character set,
// read up to its first 0 byte, written without a byte-order mark or terminator. Line breaks are
// shown as plain line feeds and written back as the file had them (CR LF when it had any), so an
// unedited file saves to the same bytes.
#pragma once

#include <optional>
#include <string>

struct IniText {
  std::u16string text;  // lines end in "\n" alone
  bool crlf = false;    // the file's lines ended in CR LF
};

// The file's text; none when it cannot be opened.
std::optional<IniText> ReadIniFile(const std::string& path);

// Replaces the file by the text. False when it cannot be created or not all bytes are written.
bool WriteIniFile(const std::string& path, const IniText& ini);
