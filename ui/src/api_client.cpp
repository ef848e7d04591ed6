/*
 * Sends enciphered JSON to an API host and keeps the host list that the failover walks. A request
 * body runs through guarded_send into ApiClient::send, and the header's templates read the
 * HttpReply it gives as an envelope. The current and backup hosts live in ctx.globals, with
 * enciphered copies in ctx.prefs: nextBackupHost uses the list up and resolveHosts refills it. A
 * client copies its host when it is built, so a host change reaches only clients built later.
 */
#include "ui/src/api_client.hpp"

#include "ui/src/payload_cipher.hpp"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>
#include <QUrl>

namespace zorvik::app {

QString toString(BException kind) {
  switch (kind) {
    case BException::netErr: return QStringLiteral("BException.netErr");
    case BException::noneHostErr: return QStringLiteral("BException.noneHostErr");
    case BException::clientInnerErr: return QStringLiteral("BException.clientInnerErr");
    case BException::serverInnerErr: return QStringLiteral("BException.serverInnerErr");
    case BException::formatErr: return QStringLiteral("BException.formatErr");
    case BException::unknownErr: return QStringLiteral("BException.unknownErr");
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about a kind that has no case.
  return {};
}

QByteArray UserRequest::toJson() const {
  return OrderedJson()
      .add(QStringLiteral("uid"), uid)
      .addRaw(QStringLiteral("device_info"), device_info.toJson())
      .text();
}

QByteArray DeviceRequest::toJson() const {
  return OrderedJson().addRaw(QStringLiteral("device_info"), device_info.toJson()).text();
}

QByteArray TokenLoginRequest::toJson() const {
  return OrderedJson()
      .add(QStringLiteral("token"), token)
      .addRaw(QStringLiteral("device_info"), device_info.toJson())
      .text();
}

QByteArray OrderInfoRequest::toJson() const {
  return OrderedJson()
      .add(QStringLiteral("uid"), uid)
      .addRaw(QStringLiteral("device_info"), device_info.toJson())
      .add(QStringLiteral("oid"), oid)
      .add(QStringLiteral("platform_order"), QJsonValue::Null)
      .text();
}

namespace detail {

void log_status(int status) {
  logError(QStringLiteral("net http resonse error, code:") + QString::number(status));
}

// Turns a std::exception from send into clientInnerErr. That kind is not netErr, so
// withHostFailover retries without changing the host. The strings are taken by value because they
// must outlast the suspension; the client is a reference and has to live until the task ends.
Task<Outcome<HttpReply>> guarded_send(ApiClient& client, QByteArray verb, QString path,
                                      QByteArray json) {
  // Outcome has no default constructor, so the optional stays empty until the send or the handler
  // fills it.
  std::optional<Outcome<HttpReply>> result;
  try {
    result.emplace(co_await client.send(std::move(verb), std::move(path), std::move(json)));
  } catch (const std::exception& e) {
    logError(QStringLiteral("post err:") + QString::fromUtf8(e.what()));
    result.emplace(BException::clientInnerErr);
  }
  co_return std::move(*result);
}

}  // namespace detail

namespace {

// A reply body: plain JSON passes as it is; anything else is the cipher
// text of JSON. Nothing when it does not decipher or parse.
std::optional<QJsonValue> decode_body(const QByteArray& raw) {
  const QByteArray body = raw.trimmed();
  // An empty body is a JSON null, not a failure: a 204 gets through here and is judged by its
  // status later.
  if (body.isEmpty()) return QJsonValue();
  QJsonParseError err{};
  QJsonDocument doc = QJsonDocument::fromJson(body, &err);
  if (err.error == QJsonParseError::NoError) {
    return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
  }
  // Deciphering is tried only on text that is not JSON by itself.
  const auto plain = decryptBytes(body);
  if (!plain) return std::nullopt;
  doc = QJsonDocument::fromJson(*plain, &err);
  if (err.error != QJsonParseError::NoError) return std::nullopt;
  return doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
}

}  // namespace

ApiClient::ApiClient(AppContext& ctx, QString baseUrl)
    : ctx_(ctx), base_url_(std::move(baseUrl)),
      http_(std::make_unique<QNetworkAccessManager>()) {}

Task<Outcome<HttpReply>> ApiClient::send(QByteArray verb, QString path, QByteArray json) {
  // Plain concatenation: the base URL carries no trailing slash, since paths such as
  // "/domain/resolve" start with one.
  QNetworkRequest request(QUrl(base_url_ + path));
  request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
  // Qt aborts the transfer when no bytes move for this long, and the abort shows up below as a
  // reply error.
  request.setTransferTimeout(api_timeout_ms);
  // A 3xx is an answer of this host, not an address to follow: following it
  // would send the client certificate and the body elsewhere, and hide the
  // failure from the host failover.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::ManualRedirectPolicy);
  request.setSslConfiguration(ctx_.tls.apiConfiguration());
  const QByteArray body = json.isEmpty() ? QByteArray() : encryptBytes(json);

  QNetworkReply* reply = http_->sendCustomRequest(request, verb, body);
  // Frees the reply on each way out, the early co_returns included.
  std::unique_ptr<QNetworkReply> owner(reply);
  AppContext* ctx = &ctx_;
  // Connected before the await, because ignoreSslErrors has an effect only while this signal is
  // being handled. If the pin check refuses, nothing is ignored and the handshake fails, which
  // ends as netErr.
  QObject::connect(reply, &QNetworkReply::sslErrors, reply,
                   [reply, ctx](const QList<QSslError>& errors) {
                     QSslCertificate peer = reply->sslConfiguration().peerCertificate();
                     // The configuration may hold no peer certificate yet; the first error then
                     // supplies it.
                     if (peer.isNull() && !errors.isEmpty()) peer = errors.first().certificate();
                     if (checkPinnedCertificate(errors, peer, ctx->globals.certificatePins)) {
                       reply->ignoreSslErrors(errors);
                     }
                   });
  co_await ReplyFinished{reply};

  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  // The range test is needed besides error(): an unfollowed 302 sets no reply error, and a missing
  // status reads as 0. A 206 passes here but parseApiResponse, which wants exactly 200, turns it
  // into serverInnerErr.
  if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
    logError(QStringLiteral("net exception:") + reply->errorString());
    co_return BException::netErr;
  }
  auto decoded = decode_body(reply->readAll());
  if (!decoded) {
    logError(QStringLiteral("net exception: reply does not decipher"));
    // Counted as a network failure so that the failover leaves a host that answers with unreadable
    // text.
    co_return BException::netErr;
  }
  co_return HttpReply{status, std::move(*decoded)};
}

std::optional<QStringList> readStringList(const QJsonValue& value) {
  QStringList out;
  if (!value.isArray()) return out;  // anything but a list reads as no hosts
  for (const auto& item : value.toArray()) {
    // One item of another type spoils the whole list: ["a", 1] gives nothing, which the caller
    // reports as formatErr.
    if (!item.isString()) return std::nullopt;
    out.append(item.toString());
  }
  return out;
}

bool saveMainHost(AppContext& ctx, const QString& host) {
  return ctx.prefs.setString(pref::main_host, encryptText(host));
}

// Compares the enciphered texts, which works because encryptText gives the same text for the same
// host. Order is ignored: with {a, b} stored, saving {b, a} writes nothing and returns true.
bool saveBackupHosts(AppContext& ctx, const QStringList& hosts) {
  QStringList sealed;
  sealed.reserve(hosts.size());
  for (const auto& h : hosts) sealed.append(encryptText(h));
  const auto stored = ctx.prefs.getStringList(pref::backup_hosts);
  bool equal = stored && stored->size() == sealed.size();
  for (qsizetype i = 0; equal && i < sealed.size(); ++i) equal = stored->contains(sealed[i]);
  if (equal) return true;
  return ctx.prefs.setStringList(pref::backup_hosts, sealed);
}

// Drops each copy of the failed host before taking from the end: {A, B, C} with B current becomes
// {A} with C current. Only the new main host is saved; the stored backup list is not shortened. On
// false the current host stays.
bool nextBackupHost(AppContext& ctx) {
  AppGlobals& g = ctx.globals;
  g.backupHosts.removeAll(g.currentHost);
  if (g.backupHosts.isEmpty()) return false;
  g.currentHost = g.backupHosts.takeLast();
  saveMainHost(ctx, g.currentHost);
  return true;
}

Task<Outcome<ApiResponse<QStringList>>> requestHostList(AppContext& ctx, QString resolveHost) {
  // The client lives in this coroutine's frame, so the post must be awaited here rather than
  // returned as a task.
  ApiClient client(ctx, std::move(resolveHost));
  const DeviceRequest body{ctx.globals.device};
  co_return co_await apiPost<QStringList>(client, QStringLiteral("/domain/resolve"), body.toJson(),
                                          readStringList);
}

Task<bool> resolveHosts(AppContext& ctx) {
  std::optional<ApiResponse<QStringList>> reply;
  // The task uses the closure's capture and the host by reference; both outlast it because each
  // call is awaited at once.
  const auto ask = [&ctx](const QString& host) -> Task<std::optional<ApiResponse<QStringList>>> {
    auto r = co_await requestHostList(ctx, host);
    if (!r) {
      logError(QStringLiteral("Resolve Host failed: from ") + host);
      co_return std::nullopt;
    }
    co_return std::move(r.value());
  };
  if (const auto stored = ctx.prefs.getString(pref::resolve_host)) {
    const auto host = decryptText(*stored);
    if (host && !host->isEmpty()) reply = co_await ask(*host);
  }
  // Only a failure or a nonzero code moves on to the next host. A code 0 with an empty list ends
  // the search and gives false below.
  if (!reply || reply->code != 0) {
    auto r = co_await ask(ctx.globals.resourceHost);
    if (r) reply = std::move(r);
  }
  if (!reply || reply->code != 0) {
    auto r = co_await ask(ctx.globals.resolveHost);
    if (r) reply = std::move(r);
  }
  if (!reply || reply->code != 0 || !reply->data || reply->data->isEmpty()) co_return false;
  const QStringList hosts = *reply->data;
  // Globals change only after a usable list. The full list is kept, current host included, since
  // nextBackupHost removes that one first: {x, y} starts on x and fails over to y.
  ctx.globals.backupHosts = hosts;
  ctx.globals.currentHost = hosts.first();
  saveBackupHosts(ctx, hosts);
  saveMainHost(ctx, hosts.first());
  co_return true;
}

}  // namespace zorvik::app
