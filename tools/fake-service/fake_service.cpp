/*
 * Answers HTTPS requests on loopback listeners with prepared data and logs what arrived. start()
 * has to run first: it issues the certificates, then opens the listeners, and a listener's
 * position in ports_ is the host index used elsewhere. accept() gives each socket a Connection,
 * on_data() gathers bytes there until one request is complete, then deciphers and logs it, and
 * respond() sends what reply_for() picks through write_reply(), which seals bodies not marked
 * plain. Scripts, defaults and static files take precedence over the built-in endpoints. A
 * connection carries one request and is then closed.
 */
#include "tools/fake-service/fake_service.hpp"

#include "zorvik/build_settings.hpp"

#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

#include <openssl/evp.h>

namespace zorvik::fake {
namespace {

// Requests larger than this are refused; the client never sends more.
constexpr qsizetype max_request = 1 << 20;

// Runs AES-CBC with a zero IV in either direction, with OpenSSL's default PKCS7 padding. An empty
// `other_key` selects the build's payload key. Failure returns an empty array, but so does
// deciphering a block that is all padding, so only `*ok` tells the two apart.
QByteArray cipher(const QByteArray& in, bool encrypt, bool* ok,
                  const QByteArray& other_key = {}) {
  *ok = false;
  const auto* key = reinterpret_cast<const unsigned char*>(
      other_key.isEmpty() ? settings::payload_key.data() : other_key.constData());
  const EVP_CIPHER* kind = EVP_aes_256_cbc();
  // The key length picks the variant: 16 bytes for AES-128, 24 for AES-192, 32 for AES-256.
  // OpenSSL gets a bare pointer and reads as many bytes as the variant needs, so other lengths
  // must be turned away here.
  if (!other_key.isEmpty()) {
    switch (other_key.size()) {
      case 16: kind = EVP_aes_128_cbc(); break;
      case 24: kind = EVP_aes_192_cbc(); break;
      case 32: kind = EVP_aes_256_cbc(); break;
      default: return {};
    }
  }
  const unsigned char iv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return {};
  // Padding adds 1 to 16 bytes when enciphering, so 32 spare bytes cover the output of both calls.
  QByteArray out(in.size() + 32, '\0');
  int n1 = 0;
  int n2 = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* i = reinterpret_cast<const unsigned char*>(in.constData());
  // Final writes behind the n1 bytes of update: 20 plain bytes give 16 + 16 = 32, and deciphering
  // those gives 16 + 4 = 20. When deciphering, final also checks the padding, so it fails on a
  // partial block and usually on a wrong key.
  const bool good = EVP_CipherInit_ex(ctx, kind, nullptr, key, iv, encrypt) == 1 &&
                    EVP_CipherUpdate(ctx, o, &n1, i, static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx, o + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return {};
  out.resize(n1 + n2);
  *ok = true;
  return out;
}

QString reason(int status) {
  switch (status) {
    case 200: return QStringLiteral("OK");
    case 204: return QStringLiteral("No Content");
    case 206: return QStringLiteral("Partial Content");
    case 301: return QStringLiteral("Moved Permanently");
    case 302: return QStringLiteral("Found");
    case 307: return QStringLiteral("Temporary Redirect");
    case 400: return QStringLiteral("Bad Request");
    case 404: return QStringLiteral("Not Found");
    case 500: return QStringLiteral("Internal Server Error");
    case 502: return QStringLiteral("Bad Gateway");
    default: return QStringLiteral("Status");
  }
}

ScriptedReply ok_json(QByteArray body) {
  ScriptedReply r;
  r.body = std::move(body);
  return r;
}

}  // namespace

QByteArray seal(const QByteArray& plain) {
  bool ok = false;
  // A failed cipher gives empty text. Empty input does not: padding makes it one block of 16
  // bytes, which is 24 Base64 characters.
  return cipher(plain, true, &ok).toBase64();
}

QString line_link(const QString& settings, const QByteArray& secret) {
  bool ok = false;
  const QByteArray sealed = cipher(settings.toUtf8(), true, &ok, secret);
  if (!ok) return {};
  return QStringLiteral("enc://") + QString::fromLatin1(sealed.toBase64());
}

std::optional<QByteArray> open_sealed(const QByteArray& base64) {
  // The strict option rejects characters outside the Base64 alphabet; the default would skip them
  // and decipher the rest.
  auto decoded = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return std::nullopt;
  bool ok = false;
  QByteArray plain = cipher(*decoded, false, &ok);
  if (!ok) return std::nullopt;
  return plain;
}

QByteArray envelope(qint64 code, const QString& msg, const QJsonValue& data) {
  QJsonObject o{{QStringLiteral("code"), code}, {QStringLiteral("msg"), msg}};
  o.insert(QStringLiteral("data"), data);
  return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QJsonValue default_site_settings() {
  return QJsonObject{
      {QStringLiteral("sys"), QJsonObject{{QStringLiteral("email"), QStringLiteral("help@fake.test")},
                                          {QStringLiteral("telegram"), QStringLiteral("@fake")},
                                          {QStringLiteral("web_side"), QStringLiteral("https://fake.test")}}},
      {QStringLiteral("control"), QJsonObject{{QStringLiteral("special_node_null_notice"), false},
                                              {QStringLiteral("ios_pay"), false},
                                              {QStringLiteral("risk_notify"), true}}},
      {QStringLiteral("backup"), QJsonArray{}},
      {QStringLiteral("acl"), QJsonObject{{QStringLiteral("url"), QString()},
                                          {QStringLiteral("md5"), QString()}}},
      {QStringLiteral("dns"), QJsonObject{{QStringLiteral("secure"), QStringLiteral("doh://127.0.0.1:443#dns.fake.test")},
                                          {QStringLiteral("bare"), QStringLiteral("127.0.0.1")}}}};
}

// State of one accepted socket. The readyRead handler owns it through a shared pointer, so it is
// freed when the socket's deletion drops that handler. `socket` turns null once the socket is
// deleted, and `answered` limits the connection to one request.
struct FakeService::Connection {
  int host = -1;
  QPointer<QSslSocket> socket;
  QByteArray buffer;
  bool answered = false;
};

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options)
    : options_(std::move(options)), site_settings_(default_site_settings()), user_(fixture_user()),
      catalog_(fixture_line_catalog(shadowsocks_line_settings(
          QStringLiteral("127.0.0.1:8388"), QStringLiteral("aes-256-gcm"),
          QStringLiteral("fake-password")))) {}

FakeService::~FakeService() {
  for (auto& s : servers_) s->close();
}

bool FakeService::start(QString* error) {
  const auto fail = [error](const QString& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  if (!pki_.valid()) return fail(QStringLiteral("cannot make the test CA"));
  CertificateRequest req;
  req.common_name = QStringLiteral("fake service");
  for (int i = 0; i < options_.hosts; ++i) req.ip_addresses << QStringLiteral("127.0.0.%1").arg(i + 1);
  server_identity_ = pki_.issue(req);
  if (server_identity_.certificate_pem.isEmpty()) return fail(QStringLiteral("cannot issue"));

  const int total = options_.hosts + (options_.self_signed_host ? 1 : 0);
  if (options_.self_signed_host) {
    CertificateRequest ss;
    const QString own_ip = QStringLiteral("127.0.0.%1").arg(options_.hosts + 1);
    // Without a given name the certificate matches its own address, so a client can object only to
    // the issuer. With one, a client connecting by address also meets a host name mismatch.
    ss.common_name = options_.self_signed_name.isEmpty() ? own_ip : options_.self_signed_name;
    if (options_.self_signed_name.isEmpty()) {
      ss.ip_addresses << own_ip;
    } else {
      ss.dns_names << options_.self_signed_name;
    }
    self_signed_identity_ = TestPki::self_signed(ss);
    if (self_signed_identity_.certificate_pem.isEmpty()) return fail(QStringLiteral("self-signed"));
  }

  for (int i = 0; i < total; ++i) {
    const Identity& id = i < options_.hosts ? server_identity_ : self_signed_identity_;
    auto server = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(id.certificate());
    config.setPrivateKey(id.key());
    // Ask for a client certificate without requiring one, so the log shows
    // whether the client presented it.
    config.setPeerVerifyMode(QSslSocket::QueryPeer);
    server->setSslConfiguration(config);
    QSslServer* raw = server.get();
    // QSslServer announces a connection after its TLS handshake. `raw` stays valid because the
    // object itself does not move when its unique_ptr goes into servers_.
    connect(raw, &QTcpServer::pendingConnectionAvailable, this, [this, i, raw] { accept(i, raw); });
    // Port 0 lets the system choose a free port, so the number can be read only after listen()
    // succeeds.
    if (!server->listen(QHostAddress(QStringLiteral("127.0.0.%1").arg(i + 1)), 0)) {
      return fail(server->errorString());
    }
    ports_.push_back(server->serverPort());
    servers_.push_back(std::move(server));
  }
  return true;
}

QString FakeService::origin(int host) const {
  if (host < 0 || host >= static_cast<int>(ports_.size())) return {};
  return QStringLiteral("https://127.0.0.%1:%2").arg(host + 1).arg(ports_[host]);
}

QString FakeService::self_signed_origin() const {
  return options_.self_signed_host ? origin(options_.hosts) : QString();
}

QSslCertificate FakeService::ca_certificate() const { return pki_.ca().certificate(); }

QSslCertificate FakeService::self_signed_certificate() const {
  return self_signed_identity_.certificate();
}

void FakeService::script(const QString& path, ScriptedReply reply, int host) {
  // Queued under this exact host and path. The -1 entry is one shared queue, used up by whichever
  // hosts ask first.
  scripts_[{host, path}].push_back(std::move(reply));
}

void FakeService::set_default(const QString& path, ScriptedReply reply, int host) {
  defaults_[{host, path}] = std::move(reply);
}

void FakeService::set_static_file(const QString& path, QByteArray content, int status) {
  static_files_[path] = {std::move(content), status};
}

std::vector<LoggedRequest> FakeService::requests(const QString& path) const {
  std::vector<LoggedRequest> out;
  for (const auto& r : log_) {
    // The path is compared as the client sent it, so a query string counts: "/a?x=1" is not found
    // under "/a".
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeService::accept(int host, QSslServer* server) {
  while (server->hasPendingConnections()) {
    auto* socket = qobject_cast<QSslSocket*>(server->nextPendingConnection());
    if (socket == nullptr) continue;
    auto c = std::make_shared<Connection>();
    c->host = host;
    c->socket = socket;
    connect(socket, &QSslSocket::readyRead, this, [this, c] { on_data(c.get()); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QSslSocket::errorOccurred, socket, [socket](QAbstractSocket::SocketError) {
      socket->abort();
      socket->deleteLater();
    });
    // Data may have arrived before readyRead was connected and would then raise no signal here, so
    // it is read by hand.
    if (socket->bytesAvailable() > 0) on_data(c.get());
  }
}

// Runs again for each chunk: it returns early until the head and the whole body are buffered, and
// ignores data that follows an answered request.
void FakeService::on_data(Connection* c) {
  if (!c->socket || c->answered) return;
  c->buffer += c->socket->readAll();
  if (c->buffer.size() > max_request) {
    c->socket->abort();
    return;
  }
  const qsizetype head_end = c->buffer.indexOf("\r\n\r\n");
  if (head_end < 0) return;
  const QList<QByteArray> lines = c->buffer.left(head_end).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  if (first.size() != 3) {
    c->socket->abort();
    return;
  }
  qsizetype length = 0;
  QByteArray content_type;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const QByteArray line = lines[i].trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon < 0) continue;
    const QByteArray name = line.left(colon).trimmed().toLower();
    const QByteArray value = line.mid(colon + 1).trimmed();
    if (name == "content-length") length = value.toLongLong();
    if (name == "content-type") content_type = value;
  }
  // Checked before the sum below, which a huge length could overflow and a negative one would make
  // too small.
  if (length < 0 || length > max_request) {
    c->socket->abort();
    return;
  }
  // The 4 is the blank line "\r\n\r\n": with the head ending at 120 and a length of 44, the
  // request is complete at 168 bytes.
  if (c->buffer.size() < head_end + 4 + length) return;

  LoggedRequest req;
  req.host = c->host;
  req.method = QString::fromLatin1(first[0]);
  req.path = QString::fromLatin1(first[1]);
  req.content_type = content_type;
  req.raw_body = c->buffer.mid(head_end + 4, length);
  if (!req.raw_body.isEmpty()) {
    // A body that does not decipher or parse leaves `body` unset; the request is still logged and
    // answered, and `raw_body` keeps what was sent.
    if (auto plain = open_sealed(req.raw_body)) {
      QJsonParseError err{};
      const QJsonDocument doc = QJsonDocument::fromJson(*plain, &err);
      if (err.error == QJsonParseError::NoError) {
        req.body = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
      }
    }
  }
  const QSslCertificate peer = c->socket->peerCertificate();
  req.client_certificate = !peer.isNull();
  if (!peer.isNull()) req.client_common_name = peer.subjectInfo(QSslCertificate::CommonName).value(0);
  // Set before replying, since a delayed reply leaves the socket open and more data may come.
  // Logging also goes first, so whoever has the reply finds its request in the log.
  c->answered = true;
  log_.push_back(req);
  respond(c, req);
}

void FakeService::respond(Connection* c, const LoggedRequest& req) {
  const ScriptedReply reply = reply_for(req.host, req.method, req.path);
  // The client may hang up during the delay; the QPointer is then null and nothing is written. The
  // timer is tied to `this`, so it does not fire once the service is gone.
  QPointer<QSslSocket> socket = c->socket;
  if (reply.delay_ms > 0) {
    QTimer::singleShot(reply.delay_ms, this, [this, socket, reply] {
      if (socket) write_reply(socket, reply);
    });
  } else {
    write_reply(socket, reply);
  }
}

// Order of choice: script for this host, script for any host, default for this host, default for
// any host, static file, built-in. Scripts and defaults apply whatever the method, and taking a
// script removes it from its queue.
ScriptedReply FakeService::reply_for(int host, const QString& method, const QString& path) {
  for (const int key : {host, -1}) {
    auto it = scripts_.find({key, path});
    if (it != scripts_.end() && !it->second.empty()) {
      ScriptedReply r = it->second.front();
      it->second.erase(it->second.begin());
      return r;
    }
  }
  for (const int key : {host, -1}) {
    auto it = defaults_.find({key, path});
    if (it != defaults_.end()) return it->second;
  }
  if (auto it = static_files_.find(path); it != static_files_.end() && method == "GET") {
    ScriptedReply r;
    r.status = it->second.second;
    r.body = it->second.first;
    r.plain = true;
    return r;
  }
  return builtin(path);
}

ScriptedReply FakeService::builtin(const QString& path) const {
  if (path == QLatin1String("/domain/resolve")) {
    return ok_json(envelope(0, QStringLiteral("ok"), QJsonArray::fromStringList(resolve_list_)));
  }
  if (path == QLatin1String("/api_v2/settings/site")) {
    return ok_json(envelope(0, QStringLiteral("ok"), site_settings_));
  }
  // Every way of signing in answers with the same session.
  if (path == QLatin1String("/api_v2/login") || path == QLatin1String("/api_v2/user_login") ||
      path == QLatin1String("/api_v2/user_create") || path == QLatin1String("/api_v2/user_regist")) {
    return ok_json(envelope(0, QStringLiteral("ok"), fixture_login(user_)));
  }
  if (path == QLatin1String("/api_v2/node_list_chain_style")) {
    return ok_json(envelope(0, QStringLiteral("ok"), catalog_));
  }
  // Null means an unknown path, which falls through to the 404 below.
  if (const QJsonValue data = fixture_data(path, user_); !data.isNull()) {
    return ok_json(envelope(0, QStringLiteral("ok"), data));
  }
  ScriptedReply missing;
  missing.status = 404;
  missing.plain = true;
  return missing;
}

void FakeService::write_reply(QSslSocket* socket, const ScriptedReply& reply) {
  QByteArray body;
  switch (reply.fault) {
    case BodyFault::none:
      // An empty body stays empty; sealed, it would turn into a block of padding.
      body = reply.plain || reply.body.isEmpty() ? reply.body : seal(reply.body);
      break;
    case BodyFault::not_base64:
      body = "%%% not base64 %%%";
      break;
    case BodyFault::bad_cipher:
      body = QByteArray(32, 'A');  // Base64 of 24 zero bytes: not whole blocks
      break;
    case BodyFault::truncated:
      body = reply.plain ? reply.body : seal(reply.body);
      break;
  }
  if (reply.status == 204) body.clear();
  // A truncated body of 64 bytes is announced as 164, so the close that follows shows the client a
  // body cut short.
  const qsizetype announced = reply.fault == BodyFault::truncated ? body.size() + 100 : body.size();
  QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' ' +
                    reason(reply.status).toLatin1() + "\r\n";
  head += "Content-Type: " + QByteArray(reply.plain ? "application/octet-stream" : "application/json") + "\r\n";
  if (reply.status != 204) head += "Content-Length: " + QByteArray::number(announced) + "\r\n";
  if (!reply.location.isEmpty()) head += "Location: " + reply.location + "\r\n";
  head += "Connection: close\r\n\r\n";
  socket->write(head + body);
  // disconnectFromHost() closes after the queued bytes are written; abort() would throw them away.
  socket->disconnectFromHost();
}

}  // namespace zorvik::fake
