/*
 * Turns engine callbacks and tunnel notifications into events on a single sink. Engine text is
 * posted to the local notification center, whose observer hands it to sendToVantel. The content of
 * a Darwin notification is ignored: it only triggers a fetch from the tunnel, whose decoded reply
 * ends in sendToVantel too. onListen connects both paths and onCancel removes the observers. The
 * callbacks keep only weak references, so a shared_ptr must own the handler before onListen runs.
 */
#include "macos/Runner/event_handler.hpp"

#include "ffi/macos/zorvik_package.hpp"

#include <QStringDecoder>

namespace zorvik {

EventHandler::EventHandler(platform::Dispatcher& dispatcher, TunnelManager& tunnel,
                           platform::NotificationCenter& local_center,
                           platform::NotificationCenter& darwin_center)
    : dispatcher_(dispatcher), tunnel_(tunnel), local_center_(local_center),
      darwin_center_(darwin_center) {}

EventHandler::~EventHandler() { stop_observing(); }

std::optional<embedding::StreamError> EventHandler::onListen(const QVariant&,
                                                             embedding::EventSink sink) {
  // The sink is replaced on each call, while the checks for 0 below add an observer only when none
  // is registered. A second listen therefore redirects the texts instead of doubling them.
  eventSink = std::move(sink);
  std::weak_ptr<EventHandler> weak = weak_from_this();
  if (local_observer_ == 0) {
    local_observer_ = local_center_.add_observer(
        ContainAppNotificationName, [weak](const QVariantMap& user_info) {
          if (auto self = weak.lock()) self->handleLocalNotification(user_info);
        });
  }
  // Replaces any earlier callback, ours included.
  ZorvikPackage::regist_out_callback([weak](const std::string& text) {
    if (auto self = weak.lock()) return self->ContainerAppMsgCallBack(text);
    return true;
  });
  if (darwin_observer_ == 0) {
    darwin_observer_ = darwin_center_.add_observer(
        QString::fromLatin1(tunnel_notification_name), [weak](const QVariantMap&) {
          if (auto self = weak.lock()) self->fetchTunnelMessages();
        });
  }
  return std::nullopt;
}

std::optional<embedding::StreamError> EventHandler::onCancel(const QVariant&) {
  eventSink = nullptr;
  stop_observing();
  return std::nullopt;
}

// Setting the tokens back to 0 is what lets a later onListen register again. The destructor comes
// through here too, so both centers must outlive the handler.
void EventHandler::stop_observing() {
  local_center_.remove_observer(std::exchange(local_observer_, 0));
  darwin_center_.remove_observer(std::exchange(darwin_observer_, 0));
}

bool EventHandler::ContainerAppMsgCallBack(const std::string& text) {
  local_center_.post(ContainAppNotificationName,
                     {{QStringLiteral("message"), QString::fromStdString(text)}});
  return true;
}

void EventHandler::handleLocalNotification(const QVariantMap& user_info) {
  auto it = user_info.find(QStringLiteral("message"));
  if (it == user_info.end() || it->typeId() != QMetaType::QString) return;
  sendToVantel(it->toString());
}

void EventHandler::fetchTunnelMessages() {
  std::weak_ptr<EventHandler> weak = weak_from_this();
  tunnel_.sendMessage(QStringLiteral("fetchMessages"), QString(),
                      [weak](std::optional<QByteArray> data) {
                        auto self = weak.lock();
                        if (!self || !data) return;
                        QStringDecoder decoder(QStringDecoder::Utf8,
                                               QStringDecoder::Flag::Stateless);
                        // The conversion to QString does the decoding, so hasError() can be asked
                        // only after it.
                        QString text = decoder.decode(*data);
                        if (decoder.hasError()) return;
                        self->dispatcher_.main_async([weak, text] {
                          if (auto again = weak.lock()) again->sendToVantel(text);
                        });
                      });
}

void EventHandler::sendToVantel(const QString& text) {
  std::weak_ptr<EventHandler> weak = weak_from_this();
  dispatcher_.main_async([weak, text] {
    auto self = weak.lock();
    // The sink is checked at delivery, not when the text is queued: a text still waiting when
    // onCancel runs finds no sink and is dropped.
    if (!self || !self->eventSink) return;
    self->eventSink(text);
  });
}

}  // namespace zorvik
