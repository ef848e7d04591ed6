// The environment record the interface hands over at set-up (deciphered
// JSON): who is signed in, what the device is, where the API and the app's
// data directory are. The engine interprets none of the device texts; it only
// copies them into its reports.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json/value.hpp"

namespace zorvik {

struct UserInfo {
  std::int64_t uid = 0;
  std::int64_t flow = 0;   // remaining main quota, KiB
  std::int64_t pflow = 0;  // remaining traffic-package quota, KiB

  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

struct Device {
  std::string did;
  std::string host;
  std::string version;
  std::string app_version;
  std::optional<std::string> app_sign;  // a missing key and null both mean absent
  std::string platform;

  friend bool operator==(const Device&, const Device&) = default;
};

struct SurfaceEnv {
  std::string host;   // base address of the REST API
  std::string rpath;  // the app's data directory
  std::string token;  // the session secret
  UserInfo user;
  Device device;

  friend bool operator==(const SurfaceEnv&, const SurfaceEnv&) = default;
};

// Reads the whole text as one record: an object with the five keys, or an
// array of the five values in declaration order (UserInfo and Device likewise
// as objects or arrays of 3 and 6 values). Unknown keys are skipped; a
// repeated or missing key, a wrong type, an integer with a fraction or
// exponent, or text after the record fails the whole read.
Result<SurfaceEnv, json::Error> read_surface_env(std::string_view text);

// Adds (or replaces) the "device_info" entry of a report body: an object with
// did, host, version, app_version, app_sign (null when absent) and platform,
// in that order.
void write_device_info(boost::json::object& body, const Device& device);

}  // namespace zorvik
