// The host's implementation of the two channel kinds.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "macos/Runner/platform/dispatch.hpp"

#include <atomic>
#include <memory>

namespace zorvik {

class HostMethodChannel final : public embedding::MethodChannel {
 public:
  HostMethodChannel(QString name, platform::Dispatcher& dispatcher);
  QString name() const override { return name_; }
  void set_handler(embedding::MethodCallHandler handler);
  // Runs the handler from the main queue; the caller's reply is queued on the
  // main thread again and runs once at most, whatever the handler does.
  void invoke(const QString& method, const QVariant& arguments, embedding::ReplyFn reply) override;
  // Calls whose caller has not had its reply yet.
  int unanswered() const { return *unanswered_; }

 private:
  QString name_;
  platform::Dispatcher& dispatcher_;
  std::shared_ptr<embedding::MethodCallHandler> handler_;
  std::shared_ptr<std::atomic<int>> unanswered_ = std::make_shared<std::atomic<int>>(0);
};

class HostEventChannel final : public embedding::EventChannel {
 public:
  HostEventChannel(QString name, platform::Dispatcher& dispatcher);
  ~HostEventChannel() override;
  QString name() const override { return name_; }
  void set_stream_handler(std::shared_ptr<embedding::StreamHandler> handler);
  std::optional<embedding::StreamError> listen(const QVariant& arguments,
                                               embedding::EventSink on_event) override;
  std::optional<embedding::StreamError> cancel(const QVariant& arguments = {}) override;

 private:
  QString name_;
  platform::Dispatcher& dispatcher_;
  std::shared_ptr<embedding::StreamHandler> handler_;
  // The current listener's liveness; a sink of an earlier listener finds its
  // flag cleared and drops what it is given.
  std::shared_ptr<bool> listening_;
};

}  // namespace zorvik
