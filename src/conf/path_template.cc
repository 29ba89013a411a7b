/*
 * Compiles path templates and renders them for a user. Compile scans the text once from left to
 * right, cutting it into literal pieces and field-name pieces at each "{{ ... }}" action and
 * checking only the form of each action. Render walks those pieces in order, copying literals and
 * looking up each field by name in the UserRecord. It refuses any non-HomeDir value that could
 * move the result into another directory. Both steps put the template's name into their errors.
 */
#include "conf/path_template.h"

#include "base/format.h"

namespace tf::conf {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

// The field of u called name, or nullptr when UserRecord has none.
const std::string* FieldOf(const UserRecord& u, std::string_view name) {
  if (name == "Username") return &u.Username;
  if (name == "Uid") return &u.Uid;
  if (name == "Gid") return &u.Gid;
  if (name == "Name") return &u.Name;
  if (name == "HomeDir") return &u.HomeDir;
  return nullptr;
}

// Why a field value must not be placed into a path, or "" when it may.
std::string_view UnsafeInPath(std::string_view v) {
  if (v.find('/') != std::string_view::npos) return "it holds \"/\"";
  if (v.find('\0') != std::string_view::npos) return "it holds a NUL byte";
  if (v == ".") return "it is \".\"";
  if (v == "..") return "it is \"..\"";
  return {};
}

}  // namespace

std::expected<PathTemplate, Error> PathTemplate::Compile(std::string name, std::string_view text) {
  std::vector<Piece> pieces;
  std::size_t pos = 0;
  // Columns are the 1-based byte offset of the action's "{{". In "a{{   }}" the opening braces are
  // at offset 1, so the message says column 2.
  auto fail = [&](std::size_t at, std::string_view what) {
    return std::unexpected(Error(Format("template: %v: column %v: %v", name, at + 1, what)));
  };
  while (pos < text.size()) {
    // Text with no further "{{" becomes one literal piece, so a stray "}}" before any action stays
    // as it is.
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      pieces.push_back({false, std::string(text.substr(pos))});
      break;
    }
    if (open > pos) pieces.push_back({false, std::string(text.substr(pos, open - pos))});
    // The search starts after the opening braces, so "{{}}" has an empty body. The first "}}" ends
    // the action; actions do not nest.
    std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view body = text.substr(open + 2, close - open - 2);
    while (!body.empty() && IsBlank(body.front())) body.remove_prefix(1);
    while (!body.empty() && IsBlank(body.back())) body.remove_suffix(1);
    if (body.empty()) return fail(open, "missing value for action");
    // The body must be a dot followed by an identifier. ".", ".9", "Username", ".User name" and
    // ".Username | printf" are all rejected.
    if (body.size() < 2 || body[0] != '.' || !IsIdentStart(body[1]))
      return fail(open, Format("action %#v is not a field reference such as \".Username\"", body));
    for (char c : body.substr(1)) {
      if (!IsIdentChar(c))
        return fail(open, Format("action %#v is not a field reference such as \".Username\"", body));
    }
    // The field piece keeps the name without its dot, which is the form FieldOf expects.
    pieces.push_back({true, std::string(body.substr(1))});
    pos = close + 2;
  }
  return PathTemplate(std::move(name), std::move(pieces));
}

std::expected<std::string, Error> PathTemplate::Render(const UserRecord& u) const {
  std::string out;
  for (const Piece& p : pieces_) {
    if (!p.isField) {
      out += p.text;
      continue;
    }
    const std::string* value = FieldOf(u, p.text);
    if (value == nullptr)
      return std::unexpected(Error(Format("template: %v: UserRecord has no field %#v", name_, p.text)));
    // HomeDir normally holds slashes, so it is the only field placed into the path unchecked.
    if (p.text != "HomeDir") {
      if (std::string_view why = UnsafeInPath(*value); !why.empty())
        return std::unexpected(Error(
            Format("template: %v: the value of field %v cannot be used in a path: %v", name_, p.text, why)));
    }
    out += *value;
  }
  return out;
}

}  // namespace tf::conf
