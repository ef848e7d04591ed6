// What the host gives App when it loads it, and the two symbols App exports.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "macos/Runner/embedding/plugins.hpp"

#include <QStringList>

class QQuickView;

namespace zorvik::embedding {

// Raised whenever a type in this folder changes layout or meaning; the host
// refuses an App library built against another value.
inline constexpr int app_abi_version = 2;

inline constexpr char app_abi_symbol[] = "zorvik_app_abi_version";
inline constexpr char app_entry_symbol[] = "zorvik_app_start";

class HostApi {
 public:
  virtual ~HostApi() = default;
  // Null for an unknown name.
  virtual MethodChannel* method_channel(const QString& name) = 0;
  virtual EventChannel* event_channel(const QString& name) = 0;
  virtual const PluginRegistry& plugins() const = 0;
  // App asks to end itself (the system navigator's pop): the host quits.
  virtual void system_navigator_pop() = 0;
};

struct AppStart {
  HostApi* host = nullptr;
  QQuickView* view = nullptr;  // App sets its page into this view
  QStringList arguments;       // the host's command line after its own options
};

}  // namespace zorvik::embedding

extern "C" {
using ZorvikAppAbiVersionFn = int (*)();
// 0 when App has set up its page; anything else is a failure.
using ZorvikAppStartFn = int (*)(const zorvik::embedding::AppStart* start);
}
