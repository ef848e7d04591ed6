// Carries the engine's and the tunnel's texts to App on the event channel,
// one event per text, in order, always on the main thread.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "macos/Runner/host_services.hpp"
#include "macos/Runner/platform/dispatch.hpp"
#include "macos/Runner/platform/notification_center.hpp"

#include <memory>
#include <string>

namespace zorvik {

class EventHandler final : public embedding::StreamHandler,
                           public std::enable_shared_from_this<EventHandler> {
 public:
  static constexpr char tunnel_notification_name[] = "zorvik.tunnel.msg";

  // Construct with std::make_shared: queued work holds the handler weakly.
  EventHandler(platform::Dispatcher& dispatcher, TunnelManager& tunnel,
               platform::NotificationCenter& local_center,
               platform::NotificationCenter& darwin_center);
  ~EventHandler() override;

  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Main thread. Listening twice keeps one set of observers and one engine
  // callback, so no text is delivered twice.
  std::optional<embedding::StreamError> onListen(const QVariant& arguments,
                                                 embedding::EventSink sink) override;
  // Main thread. The engine callback stays registered; texts are dropped.
  std::optional<embedding::StreamError> onCancel(const QVariant& arguments) override;

  // The engine output callback (any thread): posts the text locally.
  bool ContainerAppMsgCallBack(const std::string& text);
  // Any thread: forwards the "message" text of a local notification.
  void handleLocalNotification(const QVariantMap& user_info);
  // Asks the tunnel for its waiting texts.
  void fetchTunnelMessages();
  // Any thread: queues one delivery to the sink on the main thread.
  void sendToVantel(const QString& text);

  const QString ContainAppNotificationName = QStringLiteral("ContainAppMessage");

 private:
  void stop_observing();

  platform::Dispatcher& dispatcher_;
  TunnelManager& tunnel_;
  platform::NotificationCenter& local_center_;
  platform::NotificationCenter& darwin_center_;
  embedding::EventSink eventSink;                 // main thread only
  platform::NotificationCenter::Token local_observer_ = 0;
  platform::NotificationCenter::Token darwin_observer_ = 0;
};

}  // namespace zorvik
