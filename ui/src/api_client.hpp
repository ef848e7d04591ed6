// The REST client: enciphered JSON bodies to a path on an API host, the
// reply envelope, the failure kinds, and the host failover.
#pragma once

#include "ui/src/app_globals.hpp"
#include "ui/src/json_text.hpp"
#include "ui/src/task.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace zorvik::app {

enum class BException { netErr, noneHostErr, clientInnerErr, serverInnerErr, formatErr, unknownErr };

// "BException." followed by the member name.
QString toString(BException kind);

// A value or the failure kind that stopped it.
template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::move(value)) {}
  Outcome(BException error) : v_(error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  BException error() const { return std::get<1>(v_); }

 private:
  std::variant<T, BException> v_;
};

// Reads the envelope's "data"; nothing for a missing or mistyped field.
template <class T>
using Reader = std::function<std::optional<T>(const QJsonValue&)>;

// Thrown by a reader for a failure that is not about the data's shape.
struct ReaderFault : std::exception {
  const char* what() const noexcept override { return "reader fault"; }
};

template <class T>
struct ApiResponse {
  qint64 code = 0;
  std::optional<QString> msg;  // "success" on every success reply
  std::optional<T> data;       // only on success replies

  bool isError() const { return code >= 1000; }
};

// The reply as the HTTP layer hands it over, after the payload hook.
struct HttpReply {
  int status = 0;
  QJsonValue body;  // null for an empty body
};

// Shared request bodies.
struct UserRequest {
  qint64 uid = 0;
  Device device_info;
  QByteArray toJson() const;
};
using NodeListRequest = UserRequest;

struct DeviceRequest {
  Device device_info;
  QByteArray toJson() const;
};

struct TokenLoginRequest {
  QString token;
  Device device_info;
  QByteArray toJson() const;
};

struct OrderInfoRequest {
  qint64 uid = 0;
  Device device_info;
  QString oid;
  QByteArray toJson() const;  // "platform_order" is always null
};

// One REST client bound to one API host; one per request.
class ApiClient {
 public:
  ApiClient(AppContext& ctx, QString baseUrl);  // the set-up of createHttpClient
  explicit ApiClient(AppContext& ctx) : ApiClient(ctx, ctx.globals.currentHost) {}
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  const QString& baseUrl() const { return base_url_; }

  // Sends `json` enciphered (or no body when it is empty) and gives the
  // deciphered reply. Fails with netErr for the HTTP layer's failures: no
  // connection, a time-out, a refused certificate, a status outside
  // 200..299, a reply body that does not decipher.
  Task<Outcome<HttpReply>> send(QByteArray verb, QString path, QByteArray json);

 private:
  AppContext& ctx_;
  QString base_url_;
  std::unique_ptr<QNetworkAccessManager> http_;
};

// Connect and receive limit of REST requests.
inline constexpr int api_timeout_ms = 5000;

namespace detail {
void log_status(int status);
}  // namespace detail

// The envelope of a reply.
template <class T>
Outcome<ApiResponse<T>> parseApiResponse(const HttpReply& reply, const Reader<T>& reader) {
  if (reply.status != 200) {
    detail::log_status(reply.status);
    return BException::serverInnerErr;
  }
  try {
    if (!reply.body.isObject()) return BException::formatErr;
    const QJsonObject envelope = reply.body.toObject();
    const QJsonValue code = envelope.value(QStringLiteral("code"));
    if (!code.isDouble()) return BException::formatErr;
    const double c = code.toDouble();
    if (c != static_cast<double>(static_cast<qint64>(c))) return BException::formatErr;
    ApiResponse<T> out;
    out.code = static_cast<qint64>(c);
    if (out.code >= 1000) {
      const QJsonValue msg = envelope.value(QStringLiteral("msg"));
      if (!msg.isUndefined() && !msg.isNull()) {
        out.msg = msg.isString() ? msg.toString() : QString::fromUtf8(jsonText(msg));
      }
      return out;
    }
    out.msg = QStringLiteral("success");
    // A success without data is a reply like any other; the caller decides.
    const QJsonValue raw = envelope.value(QStringLiteral("data"));
    if (raw.isNull() || raw.isUndefined()) return out;
    auto data = reader(raw);
    if (!data) return BException::formatErr;
    out.data = std::move(*data);
    return out;
  } catch (...) {
    logError(QStringLiteral("BException err: unknown"));
    return BException::unknownErr;
  }
}

namespace detail {
Task<Outcome<HttpReply>> guarded_send(ApiClient& client, QByteArray verb, QString path,
                                      QByteArray json);
}  // namespace detail

template <class T>
Task<Outcome<ApiResponse<T>>> apiPost(ApiClient& client, QString path, QByteArray body,
                                      Reader<T> reader) {
  auto reply = co_await detail::guarded_send(client, "POST", std::move(path), std::move(body));
  if (!reply) co_return reply.error();
  co_return parseApiResponse<T>(reply.value(), reader);
}

template <class T>
Task<Outcome<ApiResponse<T>>> apiPut(ApiClient& client, QString path, QByteArray body,
                                     Reader<T> reader) {
  auto reply = co_await detail::guarded_send(client, "PUT", std::move(path), std::move(body));
  if (!reply) co_return reply.error();
  co_return parseApiResponse<T>(reply.value(), reader);
}

// POST to the current host with a fresh client.
template <class T>
Task<Outcome<ApiResponse<T>>> apiPost(AppContext& ctx, QString path, QByteArray body,
                                      Reader<T> reader) {
  ApiClient client(ctx);
  co_return co_await apiPost<T>(client, std::move(path), std::move(body), std::move(reader));
}

// Moves the current host to the last backup host; false when none is left.
bool nextBackupHost(AppContext& ctx);
// Asks the resolve hosts for a fresh host list; false when none gave one.
Task<bool> resolveHosts(AppContext& ctx);
Task<Outcome<ApiResponse<QStringList>>> requestHostList(AppContext& ctx, QString resolveHost);
bool saveMainHost(AppContext& ctx, const QString& host);
bool saveBackupHosts(AppContext& ctx, const QStringList& hosts);

// Runs `request` (which builds a fresh client for the current host each
// time) up to `attempts` times. A network failure moves to a backup host
// or, with none left, resolves the hosts again; other failures change no
// host. An error envelope is a completed result.
template <class T>
Task<Outcome<T>> withHostFailover(AppContext& ctx, std::function<Task<Outcome<T>>()> request,
                                  int attempts) {
  while (attempts > 0) {
    auto result = co_await request();
    if (result) co_return result;
    if (result.error() == BException::netErr) {
      if (!nextBackupHost(ctx)) {
        logDebug(QStringLiteral("no backup host left, resolving"));
        co_await resolveHosts(ctx);
      }
    }
    --attempts;
  }
  co_return BException::noneHostErr;
}

// Readers used across pages.
std::optional<QStringList> readStringList(const QJsonValue& value);
inline std::optional<QJsonValue> readAny(const QJsonValue& value) { return value; }

}  // namespace zorvik::app
