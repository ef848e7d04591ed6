// Typed reading of records from a parsed JSON document.
//
// A record type T gets a reader by defining, next to T (found by
// argument-dependent lookup):
//
//   bool read_json(json::Reader& r, const json::Value& v, Log& out) {
//     return r.record(v, "struct Log", [&](json::Fields& f) {
//       f.required("level", out.level).required("output", out.output);
//     });
//   }
//
// Built-in readers cover bool, std::string, the fixed-width integers, double,
// std::vector<T> and std::optional<T> (null means unset). Every reader returns
// false after leaving one error in the Reader; the first failure ends a read.
//
// Record rules: keys match exactly and may come in any order; a key the record
// does not declare is skipped; a declared key given twice fails with
// "duplicate field `k`"; after the object, required keys are checked in
// declaration order ("missing field `k`"). A record may also be written as an
// array of its field values in declaration order (unless read map-only).
//
// Messages (the value met is named by describe(), value.hpp):
//   "invalid type: <met>, expected <what>"     wrong JSON kind
//   "invalid value: <met>, expected <what>"    integer out of the field's range
//   "unknown variant `x`, expected <names>"    one `a`; two `a` or `b`; more: one of `a`, `b`, `c`
//   "invalid length N, expected <what>"        array form too short (N = first missing field)
//
// Positions, in "streamed" reading (the default):
//   - a wrong scalar: just after it; a wrong array or object: just before it;
//   - a missing field or a too-short array: just after the closing bracket;
//   - a duplicate key: just after the key (and the blanks that follow it);
//   - an array form with values left over: "trailing characters" at the first
//     extra value.
// Buffered reading: a tagged record (tagged()) first collects its entries and
// then reads its variant from them, and buffered() does the same for a
// reader that tries several shapes. Inside such a value every failure is
// reported where the reader stood once the whole value had been taken in:
// just after it, its trailing blanks, and the closing bracket of the enclosing
// object or array when that comes next (after a following comma, for an
// array); at the top level, just after it. Buffered reading also changes
// two messages: values left over in an array form give
// "invalid length N, expected K elements in sequence", and a tag may name its
// variant by index ("invalid value: integer `9`, expected variant index 0 <= i < K").
//
// The whole text is parsed before any record is read, so a syntax error
// anywhere in it is reported even when a type failure comes earlier in the
// text.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json/value.hpp"

namespace zorvik::json {

class Reader;

template <class T>
using ReadFn = bool (*)(Reader&, const Value&, T&);

// How a record field may be given.
enum class Presence : std::uint8_t {
  required,   // must be present
  defaulted,  // may be absent: the destination keeps its initial value; may be
              // left off the end of the array form
  optional,   // a std::optional: absent or null means unset; in the array form
              // it still takes its place
};

// The array form is allowed unless the record says map_only.
enum class Form : std::uint8_t { map_or_array, map_only };

// The fields of one record, declared in order.
class Fields {
 public:
  template <class T>
  Fields& required(std::string_view key, T& dest) {
    return add(key, &dest, &read_fresh<T>, nullptr, Presence::required);
  }
  template <class T>
  Fields& defaulted(std::string_view key, T& dest) {
    return add(key, &dest, &read_fresh<T>, nullptr, Presence::defaulted);
  }
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& dest) {
    return add(key, &dest, &read_fresh<std::optional<T>>, nullptr, Presence::optional);
  }

  // The same with a reader of the caller's own for the field's value.
  template <class T>
  Fields& required(std::string_view key, T& dest, std::type_identity_t<ReadFn<T>> read) {
    return add(key, &dest, &read_with<T>, reinterpret_cast<ErasedFn>(read), Presence::required);
  }
  template <class T>
  Fields& defaulted(std::string_view key, T& dest, std::type_identity_t<ReadFn<T>> read) {
    return add(key, &dest, &read_with<T>, reinterpret_cast<ErasedFn>(read), Presence::defaulted);
  }
  template <class T>
  Fields& optional(std::string_view key, std::optional<T>& dest,
                   std::type_identity_t<ReadFn<T>> read) {
    return add(key, &dest, &read_optional_with<T>, reinterpret_cast<ErasedFn>(read),
               Presence::optional);
  }

  std::size_t size() const noexcept { return list_.size(); }

 private:
  friend class Reader;
  using ErasedFn = void (*)();
  using Thunk = bool (*)(Reader&, const Value&, void*, ErasedFn);

  struct Field {
    std::string_view key;
    void* dest;
    Thunk thunk;
    ErasedFn fn;
    Presence presence;
    bool seen;
  };

  Fields& add(std::string_view key, void* dest, Thunk thunk, ErasedFn fn, Presence presence) {
    list_.push_back(Field{key, dest, thunk, fn, presence, false});
    return *this;
  }

  template <class T>
  static bool read_fresh(Reader& r, const Value& v, void* dest, ErasedFn);
  template <class T>
  static bool read_with(Reader& r, const Value& v, void* dest, ErasedFn fn);
  template <class T>
  static bool read_optional_with(Reader& r, const Value& v, void* dest, ErasedFn fn);

  boost::container::small_vector<Field, 16> list_;
};

// A tagged record's kinds: its tags in declared order and its own name for
// type failures ("internally tagged enum StreamLayer").
struct Variants {
  std::string_view expecting;
  std::span<const std::string_view> tags;
  std::string_view tag_key = "type";
};

// The entries of a tagged record after its tag: the object's other members,
// or the array's elements after the first.
class Body {
 public:
  const Value& source() const noexcept { return *source_; }
  bool is_object() const noexcept { return source_->is_object(); }

 private:
  friend class Reader;
  Body(const Value* source, std::size_t tag_member) : source_(source), tag_member_(tag_member) {}
  const Value* source_;
  std::size_t tag_member_;  // object form: index of the tag member
};

class Reader {
 public:
  explicit Reader(const Document& doc) : text_(doc.text()) {}
  // For values parsed from `text` (positions are computed against it).
  explicit Reader(std::string_view text) : text_(text) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- records ----

  // Reads `v` as a record whose fields `declare(Fields&)` lists. `expecting`
  // names the record in type failures ("struct Log"); the array form's name
  // adds " with N elements".
  template <class Declare>
  bool record(const Value& v, std::string_view expecting, Declare&& declare,
              Form form = Form::map_or_array) {
    Fields fields;
    declare(fields);
    return read_fields(v, nullptr, expecting, fields, form);
  }

  // Reads a tagged record's variant fields from its body.
  template <class Declare>
  bool record(const Body& body, std::string_view expecting, Declare&& declare) {
    Fields fields;
    declare(fields);
    return read_fields(body.source(), &body, expecting, fields, Form::map_or_array);
  }

  // Reads a record tagged by `spec.tag_key` (an object holding the tag among
  // its members, or an array whose first element is the tag), then calls
  // fn(std::size_t variant, const Body& body) -> bool, buffered.
  template <class Fn>
  bool tagged(const Value& v, const Variants& spec, Fn&& fn) {
    std::size_t variant = 0;
    std::size_t tag_member = 0;
    if (!read_tag(v, spec, variant, tag_member)) return false;
    const Anchor anchor(*this, v);
    return fn(variant, Body(&v, tag_member));
  }

  // Runs fn() -> bool with failures reported as for a buffered value `v`.
  template <class Fn>
  bool buffered(const Value& v, Fn&& fn) {
    const Anchor anchor(*this, v);
    return fn();
  }

  // Runs fn() -> bool; a failure is dropped (for readers that try shapes).
  template <class Fn>
  bool attempt(Fn&& fn) {
    if (fn()) return true;
    error_.reset();
    return false;
  }

  // Marks `container` as the array or object whose elements are being read
  // (for the positions of buffered failures), for readers of one's own that
  // walk containers themselves.
  class Within {
   public:
    Within(Reader& r, const Value& container) : r_(r), saved_(r.parent_) { r.parent_ = &container; }
    ~Within() { r_.parent_ = saved_; }
    Within(const Within&) = delete;
    Within& operator=(const Within&) = delete;

   private:
    Reader& r_;
    const Value* saved_;
  };

  bool is_buffered() const noexcept { return anchor_.has_value(); }

  // ---- failures (each records the error and returns false) ----

  bool invalid_type(const Value& v, std::string_view expected);
  bool invalid_value(const Value& v, std::string_view expected);
  bool unknown_variant(const Value& v, std::span<const std::string_view> names);
  bool missing_field(const Value& container, std::string_view key);
  bool duplicate_field(const Member& m, std::string_view key);
  // A message about value `v`, placed like a type failure.
  bool fail(const Value& v, std::string message);
  // A message placed after the first `offset` bytes of the text.
  bool fail_at(std::size_t offset, std::string message);

  bool failed() const noexcept { return error_.has_value(); }
  const Error& error() const { return *error_; }
  Error take_error() { return std::move(*error_); }

 private:
  class Anchor {
   public:
    Anchor(Reader& r, const Value& v) : r_(r), saved_(r.anchor_) {
      if (!r.anchor_) r.anchor_ = r.stood_after(v);
    }
    ~Anchor() { r_.anchor_ = saved_; }
    Anchor(const Anchor&) = delete;
    Anchor& operator=(const Anchor&) = delete;

   private:
    Reader& r_;
    std::optional<std::size_t> saved_;
  };

  bool read_fields(const Value& v, const Body* body, std::string_view expecting, Fields& fields,
                   Form form);
  bool read_tag(const Value& v, const Variants& spec, std::size_t& variant,
                std::size_t& tag_member);
  std::size_t stood_after(const Value& v) const;
  std::size_t skip_ws(std::size_t offset) const;

  std::string_view text_;
  const Value* parent_ = nullptr;
  std::optional<std::size_t> anchor_;
  std::optional<Error> error_;
};

// ---- built-in value readers ----

bool read_json(Reader& r, const Value& v, bool& out);
bool read_json(Reader& r, const Value& v, std::string& out);
bool read_json(Reader& r, const Value& v, double& out);
bool read_json(Reader& r, const Value& v, std::int8_t& out);
bool read_json(Reader& r, const Value& v, std::int16_t& out);
bool read_json(Reader& r, const Value& v, std::int32_t& out);
bool read_json(Reader& r, const Value& v, std::int64_t& out);
bool read_json(Reader& r, const Value& v, std::uint8_t& out);
bool read_json(Reader& r, const Value& v, std::uint16_t& out);
bool read_json(Reader& r, const Value& v, std::uint32_t& out);
bool read_json(Reader& r, const Value& v, std::uint64_t& out);

// A JSON integer within T's range; `expected` names T in failures ("i8").
template <class T>
bool read_integer(Reader& r, const Value& v, T& out, std::string_view expected) {
  static_assert(std::is_integral_v<T>);
  if (!v.is_integer()) return r.invalid_type(v, expected);
  if (v.is_negative()) {
    const std::int64_t i = v.as_i64();
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        out = static_cast<T>(i);
        return true;
      }
    }
    return r.invalid_value(v, expected);
  }
  if (v.as_u64() > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
    return r.invalid_value(v, expected);
  }
  out = static_cast<T>(v.as_u64());
  return true;
}

// A pointer-sized unsigned integer ("usize" in failures).
bool read_usize(Reader& r, const Value& v, std::size_t& out);

template <class T>
bool read_json(Reader& r, const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return r.invalid_type(v, "a sequence");
  const Reader::Within within(r, v);
  out.clear();
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    if (!read_json(r, item, out.emplace_back())) return false;
  }
  return true;
}

template <class T>
bool read_json(Reader& r, const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  T tmp{};
  if (!read_json(r, v, tmp)) return false;
  out = std::move(tmp);
  return true;
}

// A name out of a fixed list (a unit variant), given as a JSON string;
// `index` receives its position in `names`.
bool read_variant(Reader& r, const Value& v, std::span<const std::string_view> names,
                  std::size_t& index);

// An enum read from its names: read_enum(r, v, out, {{"none", Method::none}, ...}).
template <class E>
bool read_enum(Reader& r, const Value& v, E& out,
               std::initializer_list<std::pair<std::string_view, E>> table) {
  boost::container::small_vector<std::string_view, 8> names;
  for (const auto& entry : table) names.push_back(entry.first);
  std::size_t index = 0;
  if (!read_variant(r, v, names, index)) return false;
  out = (table.begin() + index)->second;
  return true;
}

// Parses `text` and reads it whole as one T (with read_json, or with `read`).
template <class T>
Result<T, Error> read_text(std::string_view text, std::type_identity_t<ReadFn<T>> read) {
  auto doc = parse(text);
  if (!doc) return doc.error();
  Reader r(*doc);
  T out{};
  if (!read(r, doc->root(), out)) return r.take_error();
  return out;
}

template <class T>
Result<T, Error> read_text(std::string_view text) {
  return read_text<T>(text, [](Reader& r, const Value& v, T& out) { return read_json(r, v, out); });
}

// ---- Fields thunks ----

template <class T>
bool Fields::read_fresh(Reader& r, const Value& v, void* dest, ErasedFn) {
  T tmp{};
  if (!read_json(r, v, tmp)) return false;
  *static_cast<T*>(dest) = std::move(tmp);
  return true;
}

template <class T>
bool Fields::read_with(Reader& r, const Value& v, void* dest, ErasedFn fn) {
  return reinterpret_cast<ReadFn<T>>(fn)(r, v, *static_cast<T*>(dest));
}

template <class T>
bool Fields::read_optional_with(Reader& r, const Value& v, void* dest, ErasedFn fn) {
  auto& out = *static_cast<std::optional<T>*>(dest);
  if (v.is_null()) {
    out.reset();
    return true;
  }
  return reinterpret_cast<ReadFn<T>>(fn)(r, v, out.emplace());
}

}  // namespace zorvik::json
