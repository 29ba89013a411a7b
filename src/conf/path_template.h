#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/users.h"

namespace tf::conf {

// A compiled path template: plain text with actions "{{ .Field }}" that
// Render replaces by fields of a UserRecord (Username, Uid, Gid, Name,
// HomeDir, matched with case). Blanks inside the braces are optional.
class PathTemplate {
 public:
  // Checks the form only: an unclosed, empty or malformed action fails here,
  // with the template's name and the byte offset of the action in the
  // message. A well-formed reference to a field that UserRecord lacks
  // compiles and fails only in Render.
  static std::expected<PathTemplate, Error> Compile(std::string name, std::string_view text);

  // Renders the template for u. Fails for an unknown field, and for a
  // Username, Uid, Gid or Name value that holds "/" or a NUL byte or is "."
  // or "..", since such a value could move the rendered path elsewhere.
  // HomeDir is used as it is.
  std::expected<std::string, Error> Render(const UserRecord& u) const;

  // The name given to Compile.
  const std::string& Name() const { return name_; }

 private:
  struct Piece {
    bool isField;
    std::string text;  // literal text, or the field name
  };
  PathTemplate(std::string name, std::vector<Piece> pieces)
      : name_(std::move(name)), pieces_(std::move(pieces)) {}

  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace tf::conf
