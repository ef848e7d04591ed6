/*
 * Carries method calls and event streams between callers and handlers by way of the dispatcher's
 * main queue. A method call takes two queued steps: the first runs the handler, the second
 * delivers its reply, while an atomic flag drops repeated replies and a shared counter tracks open
 * calls. A stream's handler gets a sink that moves events to the main thread and tests a shared
 * flag right before passing them on. A new listener, a cancel or the channel's destruction clears
 * that flag.
 */
#include "macos/Runner/host_channels.hpp"

#include <QDebug>

#include <atomic>

namespace zorvik {

HostMethodChannel::HostMethodChannel(QString name, platform::Dispatcher& dispatcher)
    : name_(std::move(name)), dispatcher_(dispatcher) {}

void HostMethodChannel::set_handler(embedding::MethodCallHandler handler) {
  handler_ = handler ? std::make_shared<embedding::MethodCallHandler>(std::move(handler)) : nullptr;
}

void HostMethodChannel::invoke(const QString& method, const QVariant& arguments,
                               embedding::ReplyFn reply) {
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto& dispatcher = dispatcher_;
  // The lambdas share the counter, so a reply arriving after the channel is gone can still count
  // down. The dispatcher is held by reference and must outlive them.
  auto unanswered = unanswered_;
  ++*unanswered;
  embedding::ReplyFn once = [answered, unanswered, reply = std::move(reply), &dispatcher,
                             method](const embedding::MethodResult& result) {
    if (answered->exchange(true)) {
      qWarning() << "second reply to" << method << "dropped";
      return;
    }
    if (!reply) {
      --*unanswered;
      return;
    }
    dispatcher.main_async([reply, result, unanswered] {
      reply(result);
      --*unanswered;
    });
  };
  auto handler = handler_;
  dispatcher_.main_async([handler, call = embedding::MethodCall{method, arguments}, once] {
    if (!handler || !*handler) return once(embedding::MethodResult::not_implemented());
    (*handler)(call, once);
  });
}

HostEventChannel::HostEventChannel(QString name, platform::Dispatcher& dispatcher)
    : name_(std::move(name)), dispatcher_(dispatcher) {}

HostEventChannel::~HostEventChannel() {
  if (listening_) *listening_ = false;
}

void HostEventChannel::set_stream_handler(std::shared_ptr<embedding::StreamHandler> handler) {
  handler_ = std::move(handler);
}

std::optional<embedding::StreamError> HostEventChannel::listen(const QVariant& arguments,
                                                               embedding::EventSink on_event) {
  if (!handler_) return embedding::StreamError{"no_handler", "nothing streams on " + name_};
  if (listening_) *listening_ = false;
  listening_ = std::make_shared<bool>(true);
  auto alive = listening_;
  auto& dispatcher = dispatcher_;
  embedding::EventSink sink = [alive, on_event = std::move(on_event),
                               &dispatcher](const QVariant& event) {
    // The listener is only ever called on the main thread.
    if (!dispatcher.on_main_thread()) {
      // The flag is tested when the queued call runs, because a cancel may come in between.
      dispatcher.main_async([alive, on_event, event] {
        if (*alive && on_event) on_event(event);
      });
      return;
    }
    if (*alive && on_event) on_event(event);
  };
  return handler_->onListen(arguments, std::move(sink));
}

std::optional<embedding::StreamError> HostEventChannel::cancel(const QVariant& arguments) {
  // Cleared before onCancel, so events the handler sends while stopping are dropped.
  if (listening_) *listening_ = false;
  listening_.reset();
  if (!handler_) return std::nullopt;
  return handler_->onCancel(arguments);
}

}  // namespace zorvik
