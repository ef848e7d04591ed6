/*
 * Turns parsed JSON values into typed fields and, on failure, leaves one message with a line and
 * column. Records go through read_fields, which runs a declared field's thunk on the matching
 * value; tagged records pass through read_tag first, which picks the variant and notes where the
 * tag sits so that read_fields can step over it. Failures end in fail_at, where a set anchor_
 * replaces the offset the caller worked out. The anchor comes from stood_after, which depends on
 * parent_, so code that walks a container holds a Within meanwhile. Destinations may be partly
 * written when a read returns false.
 */
#include "common/json/reader.hpp"

namespace zorvik::json {

namespace {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  std::string out;
  // Two names return here, so the loop sees none, one, or more than two. With none the result is
  // empty, which is why unknown_variant words that case itself.
  if (names.size() == 2)
    return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string elements(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " element" : " elements");
}

}  // namespace

// ---- failures ----

bool Reader::fail_at(std::size_t offset, std::string message) {
  // While an anchor is set the offset passed in is ignored, so callers can work out their streamed
  // position without asking which mode applies. A second failure would replace the first, so
  // readers return as soon as a call gives false.
  const Position p = position_of(text_, anchor_ ? *anchor_ : offset);
  error_.emplace(std::move(message), p.line, p.column);
  return false;
}

bool Reader::fail(const Value& v, std::string message) {
  // A scalar has been taken in whole when it turns out wrong; an array or
  // object is refused on sight of its opening bracket.
  return fail_at(v.is_container() ? v.begin() : v.end(), std::move(message));
}

bool Reader::invalid_type(const Value& v, std::string_view expected) {
  return fail(v, "invalid type: " + describe(v) + ", expected " + std::string(expected));
}

bool Reader::invalid_value(const Value& v, std::string_view expected) {
  return fail(v, "invalid value: " + describe(v) + ", expected " + std::string(expected));
}

// Needs `v` to be a string, as its text goes into the message; read_tag and read_variant check
// that first.
bool Reader::unknown_variant(const Value& v, std::span<const std::string_view> names) {
  std::string message = "unknown variant `" + v.as_string() + "`, ";
  message += names.empty() ? "there are no variants" : "expected " + one_of(names);
  return fail(v, std::move(message));
}

bool Reader::missing_field(const Value& container, std::string_view key) {
  return fail_at(container.end(), "missing field `" + std::string(key) + "`");
}

// In `"id" :2` the position is past the blank, just before the colon.
bool Reader::duplicate_field(const Member& m, std::string_view key) {
  return fail_at(skip_ws(m.key_end), "duplicate field `" + std::string(key) + "`");
}

std::size_t Reader::skip_ws(std::size_t p) const {
  while (p < text_.size() &&
         (text_[p] == ' ' || text_[p] == '\n' || text_[p] == '\t' || text_[p] == '\r')) {
    ++p;
  }
  return p;
}

// Must run while parent_ names the container around `v`; tagged() calls it once read_tag's Within
// has restored parent_. In `{"x":{"a":1} }` the inner object ends at offset 12 and the result is
// 14.
std::size_t Reader::stood_after(const Value& v) const {
  if (parent_ == nullptr) return v.end();
  std::size_t p = skip_ws(v.end());
  if (p >= text_.size()) return p;
  if (parent_->is_object()) {
    if (text_[p] == '}') ++p;
  } else if (text_[p] == ']') {
    ++p;
  } else if (text_[p] == ',') {
    p = skip_ws(p + 1);
  }
  return p;
}

// ---- records ----

bool Reader::read_fields(const Value& v, const Body* body, std::string_view expecting,
                         Fields& fields, Form form) {
  auto& list = fields.list_;
  if (v.is_object()) {
    const Within within(*this, v);
    const auto members = v.members();
    for (std::size_t m = 0; m < members.size(); ++m) {
      // The tag is skipped by index, not by key, so it is not matched against the variant's own
      // fields.
      if (body != nullptr && m == body->tag_member_) continue;
      const Member& member = members[m];
      Fields::Field* field = nullptr;
      for (auto& f : list) {
        if (f.key == member.key) {
          field = &f;
          break;
        }
      }
      if (field == nullptr) continue;
      // Comes before the value is read, so a repeated key is reported even if its second value is
      // wrong too.
      if (field->seen) return duplicate_field(member, field->key);
      field->seen = true;
      if (!field->thunk(*this, member.value, field->dest, field->fn)) return false;
    }
    // Runs after the members have been read, so a bad value is reported ahead of a missing key.
    // Unseen defaulted and optional fields keep what their destinations held.
    for (const auto& f : list) {
      if (f.presence == Presence::required && !f.seen) return missing_field(v, f.key);
    }
    return true;
  }
  if (v.is_array() && form == Form::map_or_array) {
    const Within within(*this, v);
    // Drops the tag of a tagged array; read_tag has refused an empty one, so there is an element
    // to drop. Lengths below leave the tag out: `["rect"]` counts as 0.
    const auto items = v.items().subspan(body != nullptr ? 1 : 0);
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& f = list[i];
      if (i < items.size()) {
        if (!f.thunk(*this, items[i], f.dest, f.fn)) return false;
      } else if (f.presence != Presence::defaulted) {
        // Passing over a defaulted field does not end the loop: with id, name, level (defaulted)
        // and note (optional), `[1,"a"]` passes index 2 and fails at index 3, giving "invalid
        // length 3".
        return fail_at(v.end(), "invalid length " + std::to_string(i) + ", expected " +
                                    std::string(expecting) + " with " + elements(list.size()));
      }
    }
    if (items.size() > list.size()) {
      if (is_buffered()) {
        return fail_at(v.end(), "invalid length " + std::to_string(items.size()) + ", expected " +
                                    elements(list.size()) + " in sequence");
      }
      return fail_at(items[list.size()].begin() + 1, "trailing characters");
    }
    return true;
  }
  return invalid_type(v, expecting);
}

bool Reader::read_tag(const Value& v, const Variants& spec, std::size_t& variant,
                      std::size_t& tag_member) {
  const auto read_value = [&](const Value& tag) {
    if (tag.is_string()) {
      for (std::size_t k = 0; k < spec.tags.size(); ++k) {
        if (spec.tags[k] == tag.as_string()) {
          variant = k;
          return true;
        }
      }
      return unknown_variant(tag, spec.tags);
    }
    // Collected entries may name the variant by its index.
    if (is_buffered() && tag.is_integer() && !tag.is_negative()) {
      // With three tags, index 1 picks the second and 3 is out of range; a negative number falls
      // through to the type failure.
      if (tag.as_u64() < spec.tags.size()) {
        variant = static_cast<std::size_t>(tag.as_u64());
        return true;
      }
      return invalid_value(tag, "variant index 0 <= i < " + std::to_string(spec.tags.size()));
    }
    return invalid_type(tag, "variant identifier");
  };

  if (v.is_object()) {
    const Within within(*this, v);
    const auto members = v.members();
    bool found = false;
    // The scan goes on past the tag to catch a second one. A bad tag value fails at once, before a
    // later duplicate is seen.
    for (std::size_t m = 0; m < members.size(); ++m) {
      if (members[m].key != spec.tag_key) continue;
      if (found) return duplicate_field(members[m], spec.tag_key);
      found = true;
      tag_member = m;
      if (!read_value(members[m].value)) return false;
    }
    if (!found) return missing_field(v, spec.tag_key);
    return true;
  }
  if (v.is_array()) {
    const Within within(*this, v);
    if (v.items().empty()) return missing_field(v, spec.tag_key);
    tag_member = 0;
    return read_value(v.items()[0]);
  }
  return invalid_type(v, spec.expecting);
}

// ---- built-in readers ----

bool read_json(Reader& r, const Value& v, bool& out) {
  if (!v.is_bool()) return r.invalid_type(v, "a boolean");
  out = v.as_bool();
  return true;
}

bool read_json(Reader& r, const Value& v, std::string& out) {
  if (!v.is_string()) return r.invalid_type(v, "a string");
  out = v.as_string();
  return true;
}

bool read_json(Reader& r, const Value& v, double& out) {
  // Integers are accepted as well, so `3` reads as 3.0.
  if (!v.is_integer() && !v.is_floating()) return r.invalid_type(v, "f64");
  out = v.as_double();
  return true;
}

bool read_json(Reader& r, const Value& v, std::int8_t& out) {
  // The limits come from the type of `out`; the name only feeds the message, so the two must be
  // kept in step by hand.
  return read_integer(r, v, out, "i8");
}
bool read_json(Reader& r, const Value& v, std::int16_t& out) {
  return read_integer(r, v, out, "i16");
}
bool read_json(Reader& r, const Value& v, std::int32_t& out) {
  return read_integer(r, v, out, "i32");
}
bool read_json(Reader& r, const Value& v, std::int64_t& out) {
  return read_integer(r, v, out, "i64");
}
bool read_json(Reader& r, const Value& v, std::uint8_t& out) {
  return read_integer(r, v, out, "u8");
}
bool read_json(Reader& r, const Value& v, std::uint16_t& out) {
  return read_integer(r, v, out, "u16");
}
bool read_json(Reader& r, const Value& v, std::uint32_t& out) {
  return read_integer(r, v, out, "u32");
}
bool read_json(Reader& r, const Value& v, std::uint64_t& out) {
  return read_integer(r, v, out, "u64");
}

// Has its own name because std::size_t can be the same type as a fixed-width integer, where a
// read_json overload would clash. A field that should say "usize" passes this reader explicitly.
bool read_usize(Reader& r, const Value& v, std::size_t& out) {
  return read_integer(r, v, out, "usize");
}

bool read_variant(Reader& r, const Value& v, std::span<const std::string_view> names,
                  std::size_t& index) {
  if (!v.is_string()) {
    // Streamed, only a string can name a unit variant: anything else is not
    // a value the reader expected there.
    if (!r.is_buffered() && !v.is_object()) return r.fail_at(v.begin() + 1, "expected value");
    return r.invalid_type(v, "string or map");
  }
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == v.as_string()) {
      index = k;
      return true;
    }
  }
  return r.unknown_variant(v, names);
}

}  // namespace zorvik::json
