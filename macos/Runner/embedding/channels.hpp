// The two channel kinds between the host and App. Both binaries include this
// header; neither compiles the other's implementation. Calls and events
// cross on the host's main thread only.
#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <optional>
#include <utility>

namespace zorvik::embedding {

// The answer to one method call: a value, an error, or "not implemented"
// (no handler knows the method).
class MethodResult {
 public:
  enum class Kind { success, error, not_implemented };

  static MethodResult success(QVariant value = {}) {
    return MethodResult(Kind::success, std::move(value), {}, {});
  }
  static MethodResult error(QString code, QString message = {}) {
    return MethodResult(Kind::error, {}, std::move(code), std::move(message));
  }
  static MethodResult not_implemented() { return MethodResult(Kind::not_implemented, {}, {}, {}); }

  Kind kind() const { return kind_; }
  bool is_success() const { return kind_ == Kind::success; }
  const QVariant& value() const { return value_; }
  const QString& error_code() const { return error_code_; }
  const QString& error_message() const { return error_message_; }

 private:
  MethodResult(Kind kind, QVariant value, QString code, QString message)
      : kind_(kind), value_(std::move(value)), error_code_(std::move(code)),
        error_message_(std::move(message)) {}

  Kind kind_;
  QVariant value_;
  QString error_code_;
  QString error_message_;
};

// Argument values: null (absent), a map of text to text-or-null, an integer,
// or a list of texts.
struct MethodCall {
  QString method;
  QVariant arguments;
};

using ReplyFn = std::function<void(const MethodResult&)>;
using MethodCallHandler = std::function<void(const MethodCall&, const ReplyFn&)>;

class MethodChannel {
 public:
  virtual ~MethodChannel() = default;
  virtual QString name() const = 0;
  // Hands the call to the host's handler; `reply` runs exactly once, queued
  // on the main thread, never inside invoke() itself.
  virtual void invoke(const QString& method, const QVariant& arguments, ReplyFn reply) = 0;
};

struct StreamError {
  QString code;
  QString message;
};

// Delivers one event to the listener. Called on the main thread only.
using EventSink = std::function<void(const QVariant& event)>;

// The host side of an event channel.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual std::optional<StreamError> onListen(const QVariant& arguments, EventSink sink) = 0;
  virtual std::optional<StreamError> onCancel(const QVariant& arguments) = 0;
};

class EventChannel {
 public:
  virtual ~EventChannel() = default;
  virtual QString name() const = 0;
  // Starts listening: each event reaches `on_event` on the main thread until
  // cancel(). Listening again replaces the earlier listener.
  virtual std::optional<StreamError> listen(const QVariant& arguments, EventSink on_event) = 0;
  virtual std::optional<StreamError> cancel(const QVariant& arguments = {}) = 0;
};

}  // namespace zorvik::embedding
