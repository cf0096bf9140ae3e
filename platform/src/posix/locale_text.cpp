// Conversions between UTF-16 and the locale's character set, through iconv.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

#include "platform/bytes.h"
#include "platform/text.h"

namespace platform {
namespace {

// One iconv conversion descriptor, closed on every path out.
class Converter {
 public:
  Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // Converts as much of [in, in + in_left) as it can into `out`; returns errno of the stop (0
  // when everything was converted) and advances `in` and `in_left`.
  int Step(const char*& in, size_t& in_left, std::string& out) {
    for (;;) {
      char buffer[4096];
      char* to = buffer;
      size_t to_left = sizeof buffer;
      char* from = const_cast<char*>(in);
      const size_t rc = iconv(cd_, &from, &in_left, &to, &to_left);
      const int error = rc == static_cast<size_t>(-1) ? errno : 0;
      in = from;
      out.append(buffer, sizeof buffer - to_left);
      if (error != E2BIG) return error;
    }
  }

 private:
  iconv_t cd_;
};

const char* Charset() { return nl_langinfo(CODESET); }

}  // namespace

std::u16string FromLocaleText(std::string_view bytes) {
  Converter c("UTF-16LE", Charset());
  std::string wide;
  if (!c.ok()) return ToUtf16(bytes);
  const char* in = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (c.Step(in, left, wide) == 0) break;
    // A byte that does not decode: the replacement character, and on with the next byte.
    wide += "\xFD\xFF";
    ++in;
    --left;
  }
  std::u16string out;
  ReadCursor(wide.data(), wide.size()).Utf16(wide.size() / 2, out);
  return out;
}

std::string ToLocaleText(std::u16string_view text) {
  std::string units(text.size() * 2, '\0');
  WriteCursor(units.data(), units.size()).Utf16(text);
  Converter c(Charset(), "UTF-16LE");
  if (!c.ok()) return ToUtf8(text);
  std::string out;
  const char* in = units.data();
  size_t left = units.size();
  while (left > 0) {
    if (c.Step(in, left, out) == 0) break;
    // A character the charset lacks: its default character, and on with the next one (a
    // surrogate pair counts as one).
    out += '?';
    const auto unit = static_cast<char16_t>(static_cast<uint8_t>(in[0]) |
                                            static_cast<uint8_t>(in[1]) << 8);
    const size_t skip = unit >= 0xD800 && unit <= 0xDBFF && left >= 4 ? 4 : 2;
    in += skip;
    left -= skip;
  }
  return out;
}

}  // namespace platform
