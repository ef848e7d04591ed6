/*
 * Checks the typed JSON reader from text to result: values landing in their fields, and exact
 * failure messages with line and column. Small record types come with readers of their own, and
 * several tests run tables of texts through expect_cases. Readers of namespace-scope types are
 * found by argument-dependent lookup, while types local to a test hand read_text a captureless
 * lambda. Columns in the expected messages count the characters taken in on the line, so editing a
 * text shifts them.
 */
#include "common/json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvik::json {
namespace {

// Used on its own and nested in Sample, where its failures show positions inside an inner record.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

bool read_json(Reader& r, const Value& v, Endpoint& out) {
  return r.record(v, "struct Endpoint", [&](Fields& f) {
    f.required("host", out.host).required("port", out.port);
  });
}

// Mixes the three presences with scalar, list and nested record fields, so one type can exercise
// the record rules.
struct Sample {
  std::int64_t id = 0;
  std::string name;
  // Not zero, so a kept default can be told from a value-initialized integer.
  std::int8_t level = 3;
  std::optional<std::string> note;
  std::vector<std::string> tags;
  std::optional<Endpoint> endpoint;
};

bool read_json(Reader& r, const Value& v, Sample& out) {
  // The order of this chain is under test as well: it fixes each field's place in the array form
  // and which missing key is named first. `{}` lacks both id and name, and id is reported.
  return r.record(v, "struct Sample", [&](Fields& f) {
    f.required("id", out.id)
        .required("name", out.name)
        .defaulted("level", out.level)
        .optional("note", out.note)
        .defaulted("tags", out.tags)
        .optional("endpoint", out.endpoint);
  });
}

// Both views point at string literals, which live as long as the program, so the tables need no
// copies.
struct Case {
  std::string_view text;
  std::string_view error;  // empty: reads
};

// Runs `read` on each text and compares the outcome with the case. `read` is any callable from a
// text to a Result whose error has to_string(). The function must return void, because
// ASSERT_FALSE leaves it with a plain return.
void expect_cases(std::span<const Case> cases, auto read) {
  for (const auto& c : cases) {
    // Adds the text to failure output, since the assertion's own line is the same for the whole
    // table.
    SCOPED_TRACE(std::string(c.text));
    const auto result = read(c.text);
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the check fails, so it is not touched on a
      // successful result.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // Asserts rather than expects, because error() on the next line needs a failed result. A
      // text that reads by mistake therefore also ends the rest of the table.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.error);
    }
  }
}

TEST(JsonRecord, FieldRulesAndMessages) {
  // Two cases end in "trailing characters" for different reasons. The extra 7 in the array is
  // refused by read_fields, at column 23. The stray x after the object is a syntax error from
  // parse(), at column 21, before any Reader exists. Null is refused for level and tags because
  // defaulted means the key may be absent, not that its value may be null.
  const Case cases[] = {
      {R"({"id":1,"name":"a"})", ""},
      {R"({"z":1,"z":[{},{"id":"x"}],"id":1,"name":"a","Name":5})", ""},
      {R"([1,"a",4,null,[],null])", ""},
      {R"({"id":1})", "missing field `name` at line 1 column 8"},
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"ID":1,"name":"a"})", "missing field `id` at line 1 column 19"},
      {R"({"id":1,"name":"a","id":2})", "duplicate field `id` at line 1 column 23"},
      {R"({"id":1,"name":"a","id" :2})", "duplicate field `id` at line 1 column 24"},
      {R"({"id":1,"note":null,"note":"x","name":"a"})", "duplicate field `note` at line 1 column 26"},
      {R"({"id":"123","name":"a"})", R"(invalid type: string "123", expected i64 at line 1 column 11)"},
      {R"({"id":1.0,"name":"a"})", "invalid type: floating point `1.0`, expected i64 at line 1 column 9"},
      {R"({"id":-0,"name":"a"})", "invalid type: floating point `-0.0`, expected i64 at line 1 column 8"},
      {R"({"id":9223372036854775808,"name":"a"})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 25"},
      {R"({"id":1,"name":"a","level":200})", "invalid value: integer `200`, expected i8 at line 1 column 30"},
      {R"({"id":1,"name":"a","level":-129})", "invalid value: integer `-129`, expected i8 at line 1 column 31"},
      {R"({"id":1,"name":"a","level":1.5})", "invalid type: floating point `1.5`, expected i8 at line 1 column 30"},
      {R"({"id":1,"name":"a","level":null})", "invalid type: null, expected i8 at line 1 column 31"},
      {R"({"id":1,"name":"a","tags":null})", "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"id":1,"name":"a","tags":{"x":1}})", "invalid type: map, expected a sequence at line 1 column 26"},
      {R"({"id":1,"name":"a","tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 32"},
      {R"({"id":1,"name":"a","endpoint":{"host":"h","port":70000}})",
       "invalid value: integer `70000`, expected u16 at line 1 column 54"},
      {R"({"id":1,"name":"a","endpoint":{"host":"h"}})", "missing field `port` at line 1 column 42"},
      {R"({"id":1,"name":true})", "invalid type: boolean `true`, expected a string at line 1 column 19"},
      {"{\n  \"id\": 1,\n  \"name\": 5\n}", "invalid type: integer `5`, expected a string at line 3 column 11"},
      {R"("x")", R"(invalid type: string "x", expected struct Sample at line 1 column 3)"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 4"},
      {R"([1,"a"])", "invalid length 3, expected struct Sample with 6 elements at line 1 column 7"},
      {R"([1])", "invalid length 1, expected struct Sample with 6 elements at line 1 column 3"},
      {R"([1,"a",4,null,[],null,7])", "trailing characters at line 1 column 23"},
      {R"({"id":1,"name":"a"} x)", "trailing characters at line 1 column 21"},
  };
  expect_cases(cases, [](std::string_view text) { return read_text<Sample>(text); });
}

TEST(JsonRecord, ValuesLandInTheirFields) {
  // Keys come out of declaration order, and the undeclared "other" with its nested content must be
  // skipped. The numbers sit on the edges of their types: the lowest i64, the lowest i8 and the
  // highest u16.
  const auto full = read_text<Sample>(
      R"({"name":"n","id":-9223372036854775808,"level":-128,"note":"x","tags":["a","b"],)"
      R"("endpoint":{"port":65535,"host":"h"},"other":{"deep":[1,{"x":null}]}})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->id, INT64_MIN);
  EXPECT_EQ(full->name, "n");
  EXPECT_EQ(full->level, -128);
  EXPECT_EQ(full->note, "x");
  EXPECT_EQ(full->tags, (std::vector<std::string>{"a", "b"}));
  // Asserted before the dereferences below, which need a value.
  ASSERT_TRUE(full->endpoint.has_value());
  EXPECT_EQ(full->endpoint->host, "h");
  EXPECT_EQ(full->endpoint->port, 65535);

  // Absent fields keep their defaults; null unsets an optional one.
  const auto sparse = read_text<Sample>(R"({"id":1,"name":"a","note":null,"endpoint":null})");
  ASSERT_TRUE(sparse.has_value());
  // The key is absent, so the field's reader never runs and the initializer's 3 stays.
  EXPECT_EQ(sparse->level, 3);
  EXPECT_FALSE(sparse->note.has_value());
  EXPECT_TRUE(sparse->tags.empty());
  EXPECT_FALSE(sparse->endpoint.has_value());

  // The array form: defaulted fields may be left off the end.
  const auto positional = read_text<Sample>(R"([7,"p",4,"n",["t"],["h",80]])");
  // The endpoint is an array inside an array: `["h",80]` fills host and port by the same
  // positional rule as the outer record.
  ASSERT_TRUE(positional.has_value()) << positional.error();
  EXPECT_EQ(positional->id, 7);
  EXPECT_EQ(positional->level, 4);
  EXPECT_EQ(positional->endpoint->port, 80);
}

TEST(JsonRecord, IntegerRanges) {
  // A type local to a function cannot have a namespace-scope reader, so its reader is passed to
  // read_text directly.
  struct Ints {
    std::uint8_t u8 = 0;
    std::int16_t i16 = 0;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::size_t size = 0;
  };
  const auto read = [](std::string_view text) {
    // Captures nothing, which lets it convert to the plain function pointer that read_text takes.
    return read_text<Ints>(text, [](Reader& r, const Value& v, Ints& out) {
      return r.record(v, "struct Ints", [&](Fields& f) {
        // All fields are defaulted so that a case can give just the one it checks. `size` names
        // read_usize to get "usize" in its messages.
        f.defaulted("u8", out.u8)
            .defaulted("i16", out.i16)
            .defaulted("u32", out.u32)
            .defaulted("u64", out.u64)
            .defaulted("size", out.size, read_usize);
      });
    });
  };
  // Out of range and wrong kind are told apart. 256 is an integer above the u8 limit of 255, hence
  // an invalid value. 18446744073709551616 is one more than 64 bits can hold and arrives as a
  // floating point number, hence an invalid type, as does 1e3 although its value is whole. For
  // unsigned fields -1 is an invalid value.
  const Case cases[] = {
      {R"({"u8":255,"i16":-32768,"u32":4294967295,"u64":18446744073709551615,"size":0})", ""},
      {R"({"u8":256})", "invalid value: integer `256`, expected u8 at line 1 column 9"},
      {R"({"u8":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 8"},
      {R"({"i16":32768})", "invalid value: integer `32768`, expected i16 at line 1 column 12"},
      {R"({"u32":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"u64":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 10"},
      {R"({"size":-1})", "invalid value: integer `-1`, expected usize at line 1 column 10"},
      {R"({"size":"1"})", R"(invalid type: string "1", expected usize at line 1 column 11)"},
  };
  expect_cases(cases, read);
  // Reads two of the limits again to check the stored values, as the table only checks that such
  // texts are accepted.
  const auto max = read(R"({"u64":18446744073709551615,"i16":-32768})");
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(max->u64, UINT64_MAX);
  EXPECT_EQ(max->i16, -32768);
}

TEST(JsonRecord, MapOnlyRecordsRefuseArrays) {
  const auto read = [](std::string_view text) {
    // Passes its own reader, so Endpoint's usual one, which also allows arrays, is not used at the
    // top level.
    return read_text<Endpoint>(text, [](Reader& r, const Value& v, Endpoint& out) {
      return r.record(
          v, "struct Endpoint",
          [&](Fields& f) { f.required("host", out.host).required("port", out.port); },
          Form::map_only);
    });
  };
  EXPECT_TRUE(read(R"({"host":"h","port":1})").has_value());
  // The two leading blanks make the position visible: an array is refused just before its bracket,
  // which here is column 2.
  const auto array = read(R"(  ["h",1])");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().to_string(), "invalid type: sequence, expected struct Endpoint at line 1 column 2");
}

enum class Color { red, green, blue };
enum class Side { left, right };

struct Paint {
  Color color = Color::red;
  Side side = Side::left;
};

// The inner lambdas have their own r and v and capture nothing, so that they convert to the reader
// pointer that defaulted() takes. The three-name and two-name enums cover both wordings of the
// list of names.
bool read_json(Reader& r, const Value& v, Paint& out) {
  return r.record(v, "struct Paint", [&](Fields& f) {
    f.defaulted("color", out.color, [](Reader& r, const Value& v, Color& c) {
       return read_enum(r, v, c, {{"red", Color::red}, {"green", Color::green}, {"blue", Color::blue}});
     }).defaulted("side", out.side, [](Reader& r, const Value& v, Side& s) {
      return read_enum(r, v, s, {{"left", Side::left}, {"right", Side::right}});
    });
  });
}

TEST(JsonRecord, EnumsFromNames) {
  // Names are compared exactly, so "Red" is unknown. The number 1 gets "expected value" at its
  // first character, column 10, because reading is streamed here; a buffered read would give a
  // type failure instead.
  const Case cases[] = {
      {R"({"color":"blue","side":"right"})", ""},
      {R"({"color":"pink"})", "unknown variant `pink`, expected one of `red`, `green`, `blue` at line 1 column 15"},
      {R"({"side":"up"})", "unknown variant `up`, expected `left` or `right` at line 1 column 12"},
      {R"({"color":"Red"})", "unknown variant `Red`, expected one of `red`, `green`, `blue` at line 1 column 14"},
      {R"({"color":1})", "expected value at line 1 column 10"},
  };
  expect_cases(cases, [](std::string_view text) { return read_text<Paint>(text); });
  // Both values differ from the defaults red and left, so untouched fields would be noticed.
  const auto paint = read_text<Paint>(R"({"color":"blue","side":"right"})");
  ASSERT_TRUE(paint.has_value());
  EXPECT_EQ(paint->color, Color::blue);
  EXPECT_EQ(paint->side, Side::right);
}

// A tagged record: the kind in "type", the fields of that kind beside it.
struct Shape {
  // Index into kShapeTags, as handed over by tagged().
  std::size_t kind = 0;
  // Shared between kinds: a circle's "r" or a rect's "w". A rect's "h" goes to `b`.
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  // A vector of the type being defined is allowed since C++17, and lets groups nest.
  std::vector<Shape> members;
};

// The order is the meaning: the position here is the number the switch below tests and the index a
// buffered tag may give, so 1 stands for rect. Reordering needs the switch changed too.
constexpr std::string_view kShapeTags[] = {"circle", "rect", "group"};

bool read_json(Reader& r, const Value& v, Shape& out) {
  return r.tagged(v, Variants{"internally tagged enum Shape", kShapeTags},
                  [&](std::size_t kind, const Body& body) {
                    // The body callback runs with the anchor set, so failures in the variant's
                    // fields, and in shapes nested in a group, share the position fixed for the
                    // outermost shape.
                    out.kind = kind;
                    switch (kind) {
                      case 0:
                        return r.record(body, "struct variant Shape::Circle",
                                        [&](Fields& f) { f.required("r", out.a); });
                      case 1:
                        return r.record(body, "struct variant Shape::Rect", [&](Fields& f) {
                          f.required("w", out.a).defaulted("h", out.b);
                        });
                      // Only group is left here, since read_tag yields an index below the number
                      // of tags. Its members go through the vector reader, which comes back to
                      // this function for each element.
                      default:
                        return r.record(body, "struct variant Shape::Group",
                                        [&](Fields& f) { f.required("members", out.members); });
                    }
                  });
}

// Gives the shape an enclosing object, so that its closing brace counts in the expected positions.
struct Drawing {
  std::string name;
  Shape shape;
};

bool read_json(Reader& r, const Value& v, Drawing& out) {
  return r.record(v, "struct Drawing", [&](Fields& f) {
    f.required("name", out.name).required("shape", out.shape);
  });
}

TEST(JsonTagged, TagAndVariantMessages) {
  // The same kind of tag can pass or fail depending on depth. `"type":1` is refused on the outer
  // shape, whose tag is read streamed, but accepted in a group's members, which are read while the
  // outer shape's anchor is set. In the nested failures column 60 or 61 is the end of the whole
  // text, not the place of the bad tag.
  const Case cases[] = {
      {R"({"name":"a","shape":{"r":2,"type":"circle"}})", ""},
      {R"({"name":"a","shape":["rect",3]})", ""},
      {R"({"name":"a","shape":{"type":"group","members":[{"type":1,"w":5},["circle",1]]}})", ""},
      // Failures found while collecting the tag: where they occur.
      {R"({"name":"a","shape":{"r":1}})", "missing field `type` at line 1 column 27"},
      {R"({"name":"a","shape":[]})", "missing field `type` at line 1 column 22"},
      {R"({"name":"a","shape":{"type":"oval"}})",
       "unknown variant `oval`, expected one of `circle`, `rect`, `group` at line 1 column 34"},
      {R"({"name":"a","shape":{"type":"circle","type":"rect"}})", "duplicate field `type` at line 1 column 43"},
      {R"({"name":"a","shape":{"type":1}})", "invalid type: integer `1`, expected variant identifier at line 1 column 29"},
      {R"({"name":"a","shape":"circle"})",
       R"(invalid type: string "circle", expected internally tagged enum Shape at line 1 column 28)"},
      // Failures in the variant's fields: where the reader stood after the
      // whole tagged value (and the enclosing closing brace).
      {R"({"name":"a","shape":{"type":"circle","r":-1}})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"name":"a","shape":{"type":"circle","r":-1} , "z":1})",
       "invalid value: integer `-1`, expected u32 at line 1 column 45"},
      {R"({"name":"a","shape":{"type":"circle"}})", "missing field `r` at line 1 column 38"},
      {R"({"name":"a","shape":{"type":"rect","w":1,"w":2}})", "duplicate field `w` at line 1 column 48"},
      {R"({"name":"a","shape":["circle",1,2]})",
       "invalid length 2, expected 1 element in sequence at line 1 column 35"},
      {R"({"name":"a","shape":["rect"]})",
       "invalid length 0, expected struct variant Shape::Rect with 2 elements at line 1 column 29"},
      // Nested tagged records read from collected entries may give the index.
      {R"({"name":"a","shape":{"type":"group","members":[{"type":7}]}})",
       "invalid value: integer `7`, expected variant index 0 <= i < 3 at line 1 column 60"},
      {R"({"name":"a","shape":{"type":"group","members":[{"type":-1}]}})",
       "invalid type: integer `-1`, expected variant identifier at line 1 column 61"},
  };
  expect_cases(cases, [](std::string_view text) { return read_text<Drawing>(text); });

  // Here the tag comes after the members it governs, which works because read_tag looks through
  // the parsed object before any field is read.
  const auto group = read_text<Drawing>(
      R"({"name":"a","shape":{"members":[{"type":1,"w":5},["circle",1]],"type":"group"}})");
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->shape.kind, 2u);
  ASSERT_EQ(group->shape.members.size(), 2u);
  // The first member gave its tag as the number 1, the second as the string "circle" in array
  // form.
  EXPECT_EQ(group->shape.members[0].kind, 1u);
  EXPECT_EQ(group->shape.members[0].a, 5u);
  EXPECT_EQ(group->shape.members[1].kind, 0u);
  EXPECT_EQ(group->shape.members[1].a, 1u);
}

TEST(JsonTagged, PositionsAtTopLevelAndInLists) {
  // No container surrounds the shape, so the position is simply its end, the text's 17th
  // character.
  const auto top = read_text<Shape>(R"({"type":"circle"})");
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().to_string(), "missing field `r` at line 1 column 17");

  // In a list the reader stands after the comma that follows the value.
  const auto list = read_text<std::vector<Shape>>(
      R"([{"type":"circle","r":1},{"type":"circle","r":"x"} ,{"type":"circle"}])");
  // The second shape ends at column 50; the blank and the comma bring the position to 52. The
  // third shape, which lacks its "r", is never reached.
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().to_string(),
            R"(invalid type: string "x", expected u32 at line 1 column 52)");
}

// A value that may take one of several shapes, tried in turn.
struct Either {
  std::optional<Shape> shape;
  std::optional<Endpoint> endpoint;
};

bool read_json(Reader& r, const Value& v, Either& out) {
  // The anchor is set before the first attempt, so every attempt is read as buffered, including
  // the tag of a Shape.
  return r.buffered(v, [&] {
    // Each attempt fills a local, so one that fails halfway leaves nothing in `out`.
    Shape shape;
    // Shape goes first and therefore wins when a value fits both. attempt() clears the error of a
    // failed try, so that a later success does not leave the Reader marked as failed.
    if (r.attempt([&] { return read_json(r, v, shape); })) {
      out.shape = std::move(shape);
      return true;
    }
    Endpoint endpoint;
    if (r.attempt([&] { return read_json(r, v, endpoint); })) {
      out.endpoint = std::move(endpoint);
      return true;
    }
    // Without the anchor an object would be reported at its opening bracket.
    return r.fail(v, "data did not match any variant of untagged enum Either");
  });
}

TEST(JsonTagged, ShapesTriedInTurn) {
  // Puts the value inside an object, so the anchor takes in the closing brace after it.
  struct Holder {
    Either x;
  };
  const auto read = [](std::string_view text) {
    return read_text<Holder>(text, [](Reader& r, const Value& v, Holder& out) {
      return r.record(v, "struct Holder", [&](Fields& f) { f.required("x", out.x); });
    });
  };
  // Has no "type", so the Shape attempt fails and its error is dropped before Endpoint is tried.
  const auto endpoint = read(R"({"x":{"host":"h","port":1}})");
  ASSERT_TRUE(endpoint.has_value()) << endpoint.error();
  EXPECT_TRUE(endpoint->x.endpoint.has_value());
  // Fits both shapes, since undeclared keys are skipped; the order of the attempts decides.
  const auto shape = read(R"({"x":{"type":"circle","r":1,"host":"h","port":1}})");
  ASSERT_TRUE(shape.has_value());
  EXPECT_TRUE(shape->x.shape.has_value());
  EXPECT_FALSE(shape->x.endpoint.has_value());
  // Lacks "type" for Shape and "port" for Endpoint. The inner object ends at column 17 and the
  // outer brace makes it 18.
  const auto neither = read(R"({"x":{"host":"h"}})");
  ASSERT_FALSE(neither.has_value());
  EXPECT_EQ(neither.error().to_string(),
            "data did not match any variant of untagged enum Either at line 1 column 18");
}

}  // namespace
}  // namespace zorvik::json
