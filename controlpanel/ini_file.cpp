/*
 * Reads and writes the INI file as UTF-16 text through the locale conversions, turning CR LF into
 * \n on reading and back on writing.
 */
#include "ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "platform/file.h"
#include "platform/text.h"

namespace {

std::u16string Replace(std::u16string text, std::u16string_view from, std::u16string_view to) {
  // Searching resumes after the inserted text, so replacing \n by \r\n never finds the \n it has
  // just inserted.
  for (size_t at = text.find(from); at != std::u16string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<IniText> ReadIniFile(const std::string& path) {
  std::optional<std::string> read = platform::ReadWholeFile(path);
  if (!read) return std::nullopt;
  std::string& bytes = *read;
  bytes.resize(std::strlen(bytes.c_str()));  // up to the first 0 byte
  IniText ini;
  ini.text = platform::FromLocaleText(bytes);
  // One CR LF anywhere sets the flag, and then every line feed is written back with a CR.
  ini.crlf = ini.text.find(u"\r\n") != std::u16string::npos;
  if (ini.crlf) ini.text = Replace(std::move(ini.text), u"\r\n", u"\n");
  return ini;
}

bool WriteIniFile(const std::string& path, const IniText& ini) {
  const std::string bytes =
      platform::ToLocaleText(ini.crlf ? Replace(ini.text, u"\n", u"\r\n") : ini.text);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A failed close also counts as a failed write.
  const bool closed = close(fd) == 0;
  return done == bytes.size() && closed;
}
