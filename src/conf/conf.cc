/*
 * Loads the program's TOML configuration into a record, or creates a file with default values when
 * none exists. ParseTallowfen starts from the defaults. LoadExisting then reads and parses the
 * file, decodes each known key, canonicalizes the exemption-file path, normalizes the key-type
 * list and compiles the sshd path template. When the file is missing, WriteDefault encodes the
 * defaults as TOML and still returns ErrNoConf so the caller stops.
 */
#include "conf/conf.h"

#include <fcntl.h>

#include <cstdio>
#include <exception>
#include <toml++/toml.h>

#include "base/fd.h"
#include "base/format.h"
#include "base/paths.h"
#include "conf/strip_lines.h"

namespace tf::conf {

// Returned after a default file was written successfully; its text names kConfPath.
const Error ErrNoConf(Format(
    "configuration file %v did not exist; one has been created with default values and must be edited "
    "before it is useful",
    kConfPath));

const Error ErrNoMeObj("unable to find user object");

// Built once, on the first call. KeysCmd and ValidKeyTypes stay unset, so the written default file
// leaves those keys out.
const TallowfenConf& DefaultTallowfenConf() {
  static const TallowfenConf def = [] {
    TallowfenConf c;
    c.AuthKeyFile = ".ssh/authorized_keys";
    c.SshdCfg = "/etc/ssh/sshd_config.d/tallowfen_{{ .Username }}.conf";
    c.ExemptUserFile = "/etc/quillmere/tallowfen.lst";
    return c;
  }();
  return def;
}

namespace {

constexpr std::string_view kTemplateName = "sshdcfg";

// Text written unquoted in the detailed form of a record.
struct Bare {
  std::string_view text;
};
// Overload resolution picks this for Bare values, so the text is written without quotes in either
// form.
void FormatValue(std::string& out, Bare b, bool /*detailed*/) { out += b.text; }

// A TOML basic string: double quotes, with quote, backslash and control
// characters escaped.
std::string TomlQuote(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned so that bytes 0x80 and above are copied unchanged, letting UTF-8
  // pass through, instead of falling into the control-character test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// The record's file keys as TOML, one "Key = value" line each, in field
// order; absent optional fields are left out.
std::string EncodeToml(const TallowfenConf& c) {
  std::string out;
  auto line = [&out](std::string_view key, const std::string& value) {
    out += key;
    out += " = ";
    out += value;
    out += '\n';
  };
  line("AuthKeyFile", TomlQuote(c.AuthKeyFile));
  line("SshdCfg", TomlQuote(c.SshdCfg));
  if (c.KeysCmd) line("KeysCmd", TomlQuote(*c.KeysCmd));
  line("ExemptUserFile", TomlQuote(c.ExemptUserFile));
  if (c.ValidKeyTypes) {
    // Example: {"ed25519", "rsa"} gives ValidKeyTypes = ["ed25519", "rsa"]; an empty list gives
    // [].
    std::string arr = "[";
    for (std::size_t i = 0; i < c.ValidKeyTypes->size(); ++i) {
      if (i) arr += ", ";
      arr += TomlQuote((*c.ValidKeyTypes)[i]);
    }
    arr += ']';
    line("ValidKeyTypes", arr);
  }
  return out;
}

std::string_view TypeWords(toml::node_type t) {
  switch (t) {
    case toml::node_type::none: return "nothing";
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
  }
  return "an unknown type";
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded; every other byte, non-ASCII ones included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool SourceBefore(const toml::source_region& a, const toml::source_region& b) {
  if (a.begin.line != b.begin.line) return a.begin.line < b.begin.line;
  return a.begin.column < b.begin.column;
}

// The key of tbl that sets field: the key spelled exactly as the field if
// there is one, otherwise the last one (in file order) equal to it when case
// is ignored; nullptr when none matches.
const toml::key* KeyFor(const toml::table& tbl, std::string_view field) {
  const toml::key* found = nullptr;
  for (const auto& [k, v] : tbl) {
    if (k.str() == field) return &k;
    if (EqualFoldAscii(k.str(), field) && (found == nullptr || SourceBefore(found->source(), k.source())))
      found = &k;
  }
  return found;
}

Error WrongType(const std::string& path, const toml::key& k, std::string_view field, std::string_view want,
                const toml::node& got) {
  return Error(Format("decode %v: line %v: key %#v (setting %v) must be %v, not %v", path,
                      got.source().begin.line, k.str(), field, want, TypeWords(got.type())));
}

Error DecodeString(const std::string& path, const toml::table& tbl, std::string_view field,
                   std::optional<std::string>& dst) {
  const toml::key* k = KeyFor(tbl, field);
  // An absent key leaves dst untouched, so the default already in the record stays.
  if (k == nullptr) return {};
  const toml::node& n = *tbl.get(*k);
  const auto* s = n.as_string();
  if (s == nullptr) return WrongType(path, *k, field, "a string", n);
  dst = s->get();
  return {};
}

Error DecodeString(const std::string& path, const toml::table& tbl, std::string_view field, std::string& dst) {
  std::optional<std::string> v;
  if (Error e = DecodeString(path, tbl, field, v)) return e;
  // Only a present key overwrites the plain string.
  if (v) dst = std::move(*v);
  return {};
}

Error DecodeStringArray(const std::string& path, const toml::table& tbl, std::string_view field,
                        std::optional<std::vector<std::string>>& dst) {
  const toml::key* k = KeyFor(tbl, field);
  if (k == nullptr) return {};
  const toml::node& n = *tbl.get(*k);
  const auto* arr = n.as_array();
  if (arr == nullptr) return WrongType(path, *k, field, "an array of strings", n);
  // Items collect in a local vector, and dst is assigned only once every item is a string, so a
  // bad item leaves the previous value. The item number in the message is one-based. An empty
  // array sets an empty list, not an absent one.
  std::vector<std::string> items;
  for (std::size_t i = 0; i < arr->size(); ++i) {
    const toml::node& item = *arr->get(i);
    const auto* s = item.as_string();
    if (s == nullptr)
      return Error(Format("decode %v: line %v: key %#v (setting %v) must be an array of strings, but item %v is %v",
                          path, item.source().begin.line, k->str(), field, i + 1, TypeWords(item.type())));
    items.push_back(s->get());
  }
  dst = std::move(items);
  return {};
}

// Parses text as TOML; toml++ reports syntax errors by exception, which must
// not leave this file.
std::expected<toml::table, Error> ParseToml(const std::string& text, const std::string& path) {
  try {
    return toml::parse(text, std::string_view(path));
  } catch (const toml::parse_error& e) {
    return std::unexpected(Error(Format("parse %v: line %v, column %v: %v", path, e.source().begin.line,
                                        e.source().begin.column, e.description())));
  } catch (const std::exception& e) {
    return std::unexpected(Error(Format("parse %v: %v", path, e.what())));
  } catch (...) {
    return std::unexpected(Error(Format("parse %v: unknown failure of the TOML reader", path)));
  }
}

Error LoadExisting(TallowfenConf& c, const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return text.error();
  auto tbl = ParseToml(*text, path);
  if (!tbl) return tbl.error();

  // The first error ends loading, leaving later fields at their defaults and the template
  // uncompiled.
  if (Error e = DecodeString(path, *tbl, "AuthKeyFile", c.AuthKeyFile)) return e;
  if (Error e = DecodeString(path, *tbl, "SshdCfg", c.SshdCfg)) return e;
  if (Error e = DecodeString(path, *tbl, "KeysCmd", c.KeysCmd)) return e;
  if (Error e = DecodeString(path, *tbl, "ExemptUserFile", c.ExemptUserFile)) return e;
  if (Error e = DecodeStringArray(path, *tbl, "ValidKeyTypes", c.ValidKeyTypes)) return e;

  if (Error e = CanonizePath(c.ExemptUserFile)) return e;

  // A missing list falls back to the single default type.
  if (!c.ValidKeyTypes) c.ValidKeyTypes = std::vector<std::string>{std::string(defKeyType)};
  // Items are joined with line feeds so StringStripLines handles the whole list in one call; its
  // result replaces the list.
  std::string joined;
  for (std::size_t i = 0; i < c.ValidKeyTypes->size(); ++i) {
    if (i) joined += '\n';
    joined += (*c.ValidKeyTypes)[i];
  }
  c.ValidKeyTypes = StringStripLines(joined);
  for (std::string& t : *c.ValidKeyTypes) {
    // One leading "ssh-" is removed: ssh-ed25519 becomes ed25519, while ecdsa-sha2-nistp256 stays.
    if (t.starts_with("ssh-")) t.erase(0, 4);
  }

  // Compiled after every field has been decoded. A template that fails to compile fails the load,
  // and cfgTpl is set only on success.
  auto tpl = PathTemplate::Compile(std::string(kTemplateName), c.SshdCfg);
  if (!tpl) return tpl.error();
  c.cfgTpl = std::move(*tpl);
  return {};
}

Error WriteDefault(const std::string& path) {
  // O_EXCL makes the open fail if a file appeared at the path after the existence check, so an
  // existing file is never overwritten.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return fd.error();
  if (Error e = WriteAll(fd->Get(), EncodeToml(DefaultTallowfenConf()), path)) return e;
  return ErrNoConf;
}

}  // namespace

std::pair<std::shared_ptr<TallowfenConf>, Error> ParseTallowfen(std::vector<std::shared_ptr<Logger>> loggers,
                                                                const std::string& path) {
  // The record is returned with every error too, holding the defaults plus whatever was decoded
  // before the failure. Only the first logger is consulted; if it is missing or null, a null
  // logger is used.
  auto c = std::make_shared<TallowfenConf>(DefaultTallowfenConf());
  c->log = !loggers.empty() && loggers.front() ? loggers.front() : MakeNullLogger();

  // A copy, since CanonizePathExists rewrites it in place; the caller's path stays as given.
  std::string confPath = path;
  auto [exists, err] = CanonizePathExists(confPath);
  if (err) return {c, err};
  if (exists) return {c, LoadExisting(*c, confPath)};
  return {c, WriteDefault(confPath)};
}

void FormatValue(std::string& out, const TallowfenConf& c, bool detailed) {
  RecordWriter w(out, "conf.TallowfenConf", detailed);
  w.Field("AuthKeyFile", c.AuthKeyFile)
      .Field("SshdCfg", c.SshdCfg)
      .Field("KeysCmd", c.KeysCmd)
      .Field("ExemptUserFile", c.ExemptUserFile)
      .Field("ValidKeyTypes", c.ValidKeyTypes);
  if (detailed) {
    // The detailed form adds the internal fields as words describing their state, not their
    // contents.
    w.Field("log", Bare{c.log ? "set" : "(nil)"})
        .Field("cfgTpl", Bare{c.cfgTpl ? "compiled" : "(none)"})
        .Field("reload", Bare{c.reload ? "custom" : "sshd.ReloadSsh"});
  }
}

}  // namespace tf::conf
