#pragma once

// A small formatter for the program's messages.
//
//   "%v"  the next argument in plain form: text unchanged, numbers in decimal,
//         truth values as true/false, an error as its message, a list as its
//         items between brackets.
//   "%#v" the next argument in detailed form: text quoted, records with their
//         type name and every field's name and value.
//   "%s"  text unchanged (same as %v).
//   "%%"  a single percent sign.
//
// A type takes part by declaring, in its own namespace,
//   void FormatValue(std::string& out, const T& value, bool detailed);
// RecordWriter below helps writing records.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace tf {

void FormatValue(std::string& out, std::string_view v, bool detailed);
inline void FormatValue(std::string& out, const std::string& v, bool detailed) {
  FormatValue(out, std::string_view(v), detailed);
}
inline void FormatValue(std::string& out, const char* v, bool detailed) {
  FormatValue(out, std::string_view(v ? v : ""), detailed);
}
void FormatValue(std::string& out, bool v, bool detailed);
void FormatValue(std::string& out, const Error& v, bool detailed);
void FormatValue(std::string& out, const ErrorList& v, bool detailed);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void FormatValue(std::string& out, T v, bool /*detailed*/) {
  out += std::to_string(v);
}

template <class T>
void FormatValue(std::string& out, const std::vector<T>& v, bool detailed);
template <class K, class V>
void FormatValue(std::string& out, const std::map<K, V>& v, bool detailed);
template <class K, class V>
void FormatValue(std::string& out, const std::unordered_map<K, V>& v, bool detailed);
template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, bool detailed);
template <class T>
void FormatValue(std::string& out, const std::shared_ptr<T>& v, bool detailed);

namespace detail {

template <class T>
void Put(std::string& out, const T& v, bool detailed) {
  FormatValue(out, v, detailed);
}

template <class Range>
void PutItems(std::string& out, const Range& r, bool detailed) {
  out += '[';
  bool first = true;
  for (const auto& item : r) {
    if (!first) out += detailed ? ", " : " ";
    first = false;
    Put(out, item, detailed);
  }
  out += ']';
}

template <class Map>
void PutMap(std::string& out, const Map& m, bool detailed) {
  // Sorted by key so that the rendering does not depend on hashing.
  std::map<typename Map::key_type, const typename Map::mapped_type*> sorted;
  for (const auto& [k, v] : m) sorted.emplace(k, &v);
  out += detailed ? "{" : "map[";
  bool first = true;
  for (const auto& [k, v] : sorted) {
    if (!first) out += detailed ? ", " : " ";
    first = false;
    Put(out, k, detailed);
    out += ':';
    if (detailed) out += ' ';
    Put(out, *v, detailed);
  }
  out += detailed ? "}" : "]";
}

struct Arg {
  const void* value;
  void (*put)(std::string&, const void*, bool);
};

template <class T>
Arg MakeArg(const T& v) {
  return Arg{&v, [](std::string& out, const void* p, bool detailed) {
               Put(out, *static_cast<const T*>(p), detailed);
             }};
}

std::string FormatArgs(std::string_view fmt, const Arg* args, std::size_t n);

}  // namespace detail

template <class T>
void FormatValue(std::string& out, const std::vector<T>& v, bool detailed) {
  detail::PutItems(out, v, detailed);
}
template <class K, class V>
void FormatValue(std::string& out, const std::map<K, V>& v, bool detailed) {
  detail::PutMap(out, v, detailed);
}
template <class K, class V>
void FormatValue(std::string& out, const std::unordered_map<K, V>& v, bool detailed) {
  detail::PutMap(out, v, detailed);
}
template <class T>
void FormatValue(std::string& out, const std::optional<T>& v, bool detailed) {
  if (!v) {
    out += detailed ? "(absent)" : "";
    return;
  }
  detail::Put(out, *v, detailed);
}
template <class T>
void FormatValue(std::string& out, const std::shared_ptr<T>& v, bool detailed) {
  if (!v) {
    out += "(nil)";
    return;
  }
  if (detailed) out += '&';
  detail::Put(out, *v, detailed);
}

// Formats fmt with args. With no arguments the text is returned unchanged.
template <class... A>
std::string Format(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return std::string(fmt);
  } else {
    const detail::Arg list[] = {detail::MakeArg(args)...};
    return detail::FormatArgs(fmt, list, sizeof...(A));
  }
}

// Renders one value as "%v" (detailed = false) or "%#v" (detailed = true).
template <class T>
std::string Render(const T& v, bool detailed = false) {
  std::string out;
  detail::Put(out, v, detailed);
  return out;
}

// Writes a record: plain "{v1 v2}", detailed "Type{A: v1, B: v2}".
class RecordWriter {
 public:
  RecordWriter(std::string& out, std::string_view type, bool detailed)
      : out_(out), detailed_(detailed) {
    if (detailed_) out_ += type;
    out_ += '{';
  }
  ~RecordWriter() { out_ += '}'; }
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  template <class T>
  RecordWriter& Field(std::string_view name, const T& v) {
    if (!first_) out_ += detailed_ ? ", " : " ";
    first_ = false;
    if (detailed_) {
      out_ += name;
      out_ += ": ";
    }
    detail::Put(out_, v, detailed_);
    return *this;
  }

 private:
  std::string& out_;
  bool detailed_;
  bool first_ = true;
};

}  // namespace tf
