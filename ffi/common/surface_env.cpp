/*
 * Reads the environment record from JSON into structs and writes its device part back out for
 * reports. read_surface_env starts at the SurfaceEnv overload of read_json, whose `user` and
 * `device` fields are read by the two overloads above it. The order of the field calls is also the
 * order of values in the array form, so moving one changes which texts are accepted.
 */
#include "ffi/common/surface_env.hpp"

#include "common/json/reader.hpp"

namespace zorvik {

bool read_json(json::Reader& r, const json::Value& v, UserInfo& out) {
  return r.record(v, "struct UserInfo", [&](json::Fields& f) {
    f.required("uid", out.uid).required("flow", out.flow).required("pflow", out.pflow);
  });
}

bool read_json(json::Reader& r, const json::Value& v, Device& out) {
  return r.record(v, "struct Device", [&](json::Fields& f) {
    f.required("did", out.did)
        .required("host", out.host)
        .required("version", out.version)
        .required("app_version", out.app_version)
        .optional("app_sign", out.app_sign)
        .required("platform", out.platform);
  });
}

bool read_json(json::Reader& r, const json::Value& v, SurfaceEnv& out) {
  return r.record(v, "struct SurfaceEnv", [&](json::Fields& f) {
    f.required("host", out.host)
        .required("rpath", out.rpath)
        .required("token", out.token)
        .required("user", out.user)
        .required("device", out.device);
  });
}

Result<SurfaceEnv, json::Error> read_surface_env(std::string_view text) {
  return json::read_text<SurfaceEnv>(text);
}

void write_device_info(boost::json::object& body, const Device& device) {
  boost::json::object info;
  info.reserve(6);
  info.emplace("did", device.did);
  info.emplace("host", device.host);
  info.emplace("version", device.version);
  info.emplace("app_version", device.app_version);
  if (device.app_sign) {
    info.emplace("app_sign", *device.app_sign);
  } else {
    // The key is written even without a value, so the entry keeps its six keys.
    info.emplace("app_sign", nullptr);
  }
  info.emplace("platform", device.platform);
  body.insert_or_assign("device_info", std::move(info));
}

}  // namespace zorvik
