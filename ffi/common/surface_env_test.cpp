/*
 * Checks the reading of the environment record and the writing of the device entry. record()
 * builds an object-form text around replaceable user and device parts, so a case can alter one
 * part and leave the rest valid. The reading tests cover the object and array forms, skipped keys
 * and the exact error of each refused text; the last test compares serialized output, which also
 * fixes the key order.
 */
#include "ffi/common/surface_env.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zorvik {
namespace {

constexpr std::string_view kDevice =
    R"({"did":"d1","host":"mac-mini","version":"14.2","app_version":"1.0.3","app_sign":"sig","platform":"macos"})";

// Pastes the parts in unchecked, which lets a test pass an array or a wrong type. `extra` lands
// just before the closing brace and must bring its own leading comma.
std::string record(std::string_view user = R"({"uid":7,"flow":1048576,"pflow":0})",
                   std::string_view device = kDevice, std::string_view extra = "") {
  return std::string(R"({"host":"https://api.example.com","rpath":"/Users/a/Group Containers/z",)") +
         R"("token":"tok","user":)" + std::string(user) + R"(,"device":)" + std::string(device) +
         std::string(extra) + "}";
}

TEST(SurfaceEnv, ReadsObjectForm) {
  const auto env = read_surface_env(record());
  // ASSERT stops the test here, since reading through `env->` needs a value.
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->host, "https://api.example.com");
  EXPECT_EQ(env->rpath, "/Users/a/Group Containers/z");
  EXPECT_EQ(env->token, "tok");
  EXPECT_EQ(env->user, (UserInfo{7, 1048576, 0}));
  EXPECT_EQ(env->device.did, "d1");
  EXPECT_EQ(env->device.host, "mac-mini");
  EXPECT_EQ(env->device.version, "14.2");
  EXPECT_EQ(env->device.app_version, "1.0.3");
  // Compares the optional with the text directly; an empty optional would not be equal.
  EXPECT_EQ(env->device.app_sign, "sig");
  EXPECT_EQ(env->device.platform, "macos");
}

TEST(SurfaceEnv, ArrayFormsReadLikeObjects) {
  const auto objects = read_surface_env(record());
  ASSERT_TRUE(objects.has_value());
  const std::string arrays =
      R"(["https://api.example.com","/Users/a/Group Containers/z","tok",[7,1048576,0],)"
      R"(["d1","mac-mini","14.2","1.0.3","sig","macos"]])";
  const auto positional = read_surface_env(arrays);
  ASSERT_TRUE(positional.has_value()) << positional.error();
  // Compares whole records through the defaulted operator==, so a field added to the structs later
  // is covered as well.
  EXPECT_EQ(*positional, *objects);

  // Forms mix freely; app_sign keeps its place in the array form.
  const auto mixed = read_surface_env(record("[7,1048576,0]", R"(["d1","h","v","a",null,"p"])"));
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->user.uid, 7);
  // The null in fifth place leaves app_sign empty, and the value after it still lands in platform.
  EXPECT_FALSE(mixed->device.app_sign.has_value());
  EXPECT_EQ(mixed->device.platform, "p");
}

struct FailCase {
  std::string text;
  std::string_view error;  // the message, or the full text when it names a position
};

// 9223372036854775808 is 2^63, one above the largest int64. 1.0 and 1e3 are refused although their
// values are whole, because the notation makes them floating point. In the array ending in
// "extra", 48 characters come before that sixth value, so the error points at column 49; the text
// "env" is five characters long with its quotes, hence column 5.
TEST(SurfaceEnv, RefusedRecords) {
  const FailCase cases[] = {
      {R"({"host":"h","rpath":"r","user":{"uid":1,"flow":1,"pflow":1},"device":)" + std::string(kDevice) + "}",
       "missing field `token`"},
      {record(R"({"uid":"123","flow":1,"pflow":1})"), R"(invalid type: string "123", expected i64)"},
      {record(R"({"uid":1,"flow":1.0,"pflow":1})"), "invalid type: floating point `1.0`, expected i64"},
      {record(R"({"uid":1,"flow":1e3,"pflow":1})"), "invalid type: floating point `1000.0`, expected i64"},
      {record(R"({"uid":9223372036854775808,"flow":1,"pflow":1})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {record(R"({"uid":1,"flow":1})"), "missing field `pflow`"},
      {record(R"({"uid":1,"flow":1,"pflow":1,"uid":2})"), "duplicate field `uid`"},
      {record(R"({"uid":1,"flow":1,"pflow":1})", R"({"did":"d","host":"h","version":"v","app_version":"a"})"),
       "missing field `platform`"},
      {record(R"({"uid":1,"flow":1,"pflow":1})", R"({"did":"d","host":"h","version":"v","app_version":"a","app_sign":5,"platform":"p"})"),
       "invalid type: integer `5`, expected a string"},
      {record(R"({"uid":1,"flow":1,"pflow":1})", "null"), "invalid type: null, expected struct Device"},
      {record(R"({"uid":1,"flow":1,"pflow":1})", kDevice, R"(,"token":"again")"), "duplicate field `token`"},
      {record(R"([1,2])"), "invalid length 2, expected struct UserInfo with 3 elements"},
      {record(R"({"uid":1,"flow":1,"pflow":1})", R"(["d","h","v","a","p"])"),
       "invalid length 5, expected struct Device with 6 elements"},
      {record() + " x", "trailing characters"},
      {record() + record(), "trailing characters"},
      {R"(["h","r","t",[1,2,3],["d","h","v","a",null,"p"],"extra"])",
       "trailing characters at line 1 column 49"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"("env")", R"(invalid type: string "env", expected struct SurfaceEnv at line 1 column 5)"},
  };
  for (const auto& c : cases) {
    // Names the failing text in the output, since all cases share these assertions.
    SCOPED_TRACE(c.text);
    const auto env = read_surface_env(c.text);
    ASSERT_FALSE(env.has_value());
    // Only cases that name a position compare the full text; the others compare the message alone,
    // so their expectations do not depend on the length of what record() builds.
    if (c.error.find(" at line ") != std::string_view::npos) {
      EXPECT_EQ(env.error().to_string(), c.error);
    } else {
      EXPECT_EQ(env.error().message(), c.error);
    }
  }
}

// Unknown keys sit at all three levels, with nested and null values. The user part also holds a
// negative uid and 9223372036854775807, the largest int64, to show that both are accepted.
TEST(SurfaceEnv, ExtraKeysAreSkipped) {
  const auto env = read_surface_env(
      record(R"({"uid":-1,"flow":0,"pflow":9223372036854775807,"vip":{"level":[1]}})",
             R"({"did":"d","host":"h","version":"v","app_version":"a","platform":"p","model":null})",
             R"(,"extra":[{"deep":true}])"));
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->user.uid, -1);
  EXPECT_EQ(env->user.pflow, INT64_MAX);
  EXPECT_FALSE(env->device.app_sign.has_value());
}

TEST(DeviceInfo, CompactEntryInOrder) {
  boost::json::object body;
  // An entry under another key, to show that it survives and stays ahead of device_info.
  body["uid"] = 7;
  Device device{"d1", "mac-mini", "14.2", "1.0.3", std::nullopt, "macos"};
  write_device_info(body, device);
  EXPECT_EQ(boost::json::serialize(body),
            R"({"uid":7,"device_info":{"did":"d1","host":"mac-mini","version":"14.2",)"
            R"("app_version":"1.0.3","app_sign":null,"platform":"macos"}})");

  // Given app_sign is written as a string; a second write replaces the entry.
  device.app_sign = "sig\"1";
  write_device_info(body, device);
  EXPECT_EQ(boost::json::serialize(body),
            R"({"uid":7,"device_info":{"did":"d1","host":"mac-mini","version":"14.2",)"
            R"("app_version":"1.0.3","app_sign":"sig\"1","platform":"macos"}})");

  // A record read with app_sign null or left out writes null.
  for (const std::string_view dev :
       {R"({"did":"d","host":"h","version":"v","app_version":"a","app_sign":null,"platform":"p"})",
        R"({"did":"d","host":"h","version":"v","app_version":"a","platform":"p"})"}) {
    const auto env = read_surface_env(record(R"({"uid":1,"flow":1,"pflow":1})", dev));
    ASSERT_TRUE(env.has_value()) << env.error();
    boost::json::object out;
    write_device_info(out, env->device);
    EXPECT_EQ(boost::json::serialize(out),
              R"({"device_info":{"did":"d","host":"h","version":"v","app_version":"a","app_sign":null,"platform":"p"}})");
  }
}

}  // namespace
}  // namespace zorvik
