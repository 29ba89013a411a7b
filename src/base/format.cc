/*
 * Implements the text, truth-value and error renderings and the format-string scanner that hands
 * each %v, %#v or %s the next argument in turn.
 */
#include "base/format.h"

#include <cstdio>

namespace tf {

void FormatValue(std::string& out, std::string_view v, bool detailed) {
  if (!detailed) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control bytes and DEL become hex escapes, so 0x01 is written as \x01; bytes from
        // 0x80 up pass through unchanged.
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void FormatValue(std::string& out, bool v, bool /*detailed*/) { out += v ? "true" : "false"; }

void FormatValue(std::string& out, const Error& v, bool detailed) {
  if (!v) {
    out += detailed ? "(no error)" : "<nil>";
    return;
  }
  FormatValue(out, std::string_view(v.Message()), detailed);
}

void FormatValue(std::string& out, const ErrorList& v, bool detailed) {
  FormatValue(out, std::string_view(v.Message()), detailed);
}

namespace detail {

std::string FormatArgs(std::string_view fmt, const Arg* args, std::size_t n) {
  std::string out;
  out.reserve(fmt.size() + 32 * n);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone percent sign at the end is copied as is.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    bool detailed = false;
    std::size_t j = i + 1;
    if (fmt[j] == '%') {
      out += '%';
      i = j;
      continue;
    }
    if (fmt[j] == '#') {
      detailed = true;
      ++j;
    }
    // %#s is not a verb: only the % is copied here and the '#' and 's' follow as plain characters;
    // "%d" likewise prints as "%d" and takes no argument.
    if (j < fmt.size() && (fmt[j] == 'v' || (fmt[j] == 's' && !detailed))) {
      if (next < n) {
        args[next].put(out, args[next].value, detailed);
        ++next;
      } else {
        // With fewer arguments than verbs, each extra verb prints this marker; surplus arguments
        // are not printed.
        out += "%!v(MISSING)";
      }
      i = j;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace detail
}  // namespace tf
