// A stand-in for the service's REST API over TLS on loopback addresses:
// several API hosts (127.0.0.1, 127.0.0.2, ...) with certificates from a
// throw-away CA, one more host with a self-signed certificate, the payload
// cipher with the build's key, scripted replies per path and a log of every
// request with its deciphered body. Usable inside a test process and as
// the program zorvik-fake-service.
#pragma once

#include "tools/fake-service/test_pki.hpp"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <vector>

class QSslServer;
class QSslSocket;

namespace zorvik::fake {

// The payload cipher, written here on its own so that the client's cipher
// is checked against a second implementation.
QByteArray seal(const QByteArray& plain);
std::optional<QByteArray> open_sealed(const QByteArray& base64);

// A line's settings as the service hands them out: "enc://" and the Base64
// of AES-CBC (zero IV, PKCS7) under the session secret (16, 24 or 32 bytes).
QString line_link(const QString& settings, const QByteArray& secret);

// The session secret of the fixtures' sign-in reply.
inline constexpr char fixture_secret[] = "fake-session-secret-0123456789ab";

// {"code":..,"msg":..,"data":..} as JSON text.
QByteArray envelope(qint64 code, const QString& msg, const QJsonValue& data = QJsonValue());

enum class BodyFault {
  none,
  not_base64,   // a body that is neither JSON nor Base64
  bad_cipher,   // Base64 of bytes that do not decipher
  truncated,    // announces more bytes than it sends, then closes
};

struct ScriptedReply {
  int status = 200;
  QByteArray body;     // JSON text, enciphered on the way out unless `plain`
  bool plain = false;  // send `body` as it is
  int delay_ms = 0;    // wait before answering
  BodyFault fault = BodyFault::none;
  QByteArray location = {};  // a Location header, for redirects
};

struct LoggedRequest {
  int host = -1;  // index of the listener (self-signed: host_count())
  QString method;
  QString path;
  QByteArray content_type;
  QByteArray raw_body;
  std::optional<QJsonValue> body;  // deciphered JSON, when it was
  bool client_certificate = false;
  QString client_common_name;
};

class FakeService : public QObject {
  Q_OBJECT

 public:
  struct Options {
    int hosts = 3;
    bool self_signed_host = true;
    // Subject name of the self-signed certificate: empty for its own IP
    // address, anything else (a DNS name) makes it name another host.
    QString self_signed_name;
  };

  FakeService();
  explicit FakeService(Options options);
  ~FakeService() override;

  // Listens on port 0 of each loopback address. False (and `error`) when a
  // listener or the certificates fail.
  bool start(QString* error = nullptr);

  int host_count() const { return options_.hosts; }
  // "https://127.0.0.<i+1>:<port>"
  QString origin(int host) const;
  QString self_signed_origin() const;
  QSslCertificate ca_certificate() const;
  const TestPki& pki() const { return pki_; }
  QSslCertificate self_signed_certificate() const;

  // A reply used once, in order, for `path` on `host` (-1: any host).
  void script(const QString& path, ScriptedReply reply, int host = -1);
  // The reply for `path` on `host` (-1: any) whenever nothing is scripted.
  void set_default(const QString& path, ScriptedReply reply, int host = -1);
  // A file served as it is (for GET); status other than 200 to fake faults.
  void set_static_file(const QString& path, QByteArray content, int status = 200);

  // Data of the built-in endpoints.
  void set_resolve_list(QStringList hosts) { resolve_list_ = std::move(hosts); }
  void set_site_settings(QJsonValue data) { site_settings_ = std::move(data); }
  // The signed-in user's account record (login, user_info and the account
  // pages answer with it) and the line catalogue.
  void set_user(QJsonObject user) { user_ = std::move(user); }
  const QJsonObject& user() const { return user_; }
  void set_line_catalog(QJsonObject catalog) { catalog_ = std::move(catalog); }
  const QJsonObject& line_catalog() const { return catalog_; }

  std::vector<LoggedRequest> requests() const { return log_; }
  std::vector<LoggedRequest> requests(const QString& path) const;
  void clear_log() { log_.clear(); }

 private:
  struct Connection;
  void accept(int host, QSslServer* server);
  void on_data(Connection* c);
  void respond(Connection* c, const LoggedRequest& req);
  ScriptedReply reply_for(int host, const QString& method, const QString& path);
  ScriptedReply builtin(const QString& path) const;
  void write_reply(QSslSocket* socket, const ScriptedReply& reply);

  Options options_;
  TestPki pki_;
  Identity server_identity_;
  Identity self_signed_identity_;
  std::vector<std::unique_ptr<QSslServer>> servers_;
  std::vector<quint16> ports_;
  std::map<std::pair<int, QString>, std::vector<ScriptedReply>> scripts_;
  std::map<std::pair<int, QString>, ScriptedReply> defaults_;
  std::map<QString, std::pair<QByteArray, int>> static_files_;
  QStringList resolve_list_;
  QJsonValue site_settings_;
  QJsonObject user_;
  QJsonObject catalog_;
  std::vector<LoggedRequest> log_;
};

// The site settings record the fake serves unless told otherwise.
QJsonValue default_site_settings();

// Fixtures of a signed-in user: the account record (role 3, 2 G of traffic,
// 30 VIP days), the sign-in reply around it, a line catalogue of three
// shared lines in two groups and one dedicated line (each line's settings
// the given text, sealed for the fixtures' session secret), plans, orders, tickets, announcements, coupons and the
// agent figures.
QJsonObject fixture_user();
QJsonObject fixture_login(const QJsonObject& user);
QJsonObject fixture_line_catalog(const QString& line_settings);
// A Shadowsocks line's settings for the engine.
QString shadowsocks_line_settings(const QString& host_port, const QString& method,
                                  const QString& password);
// The data of every other path App uses; null for an unknown path.
QJsonValue fixture_data(const QString& path, const QJsonObject& user);

}  // namespace zorvik::fake
