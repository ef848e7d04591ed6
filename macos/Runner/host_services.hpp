// The privileged helper and the tunnel manager as the channel handler and the
// event relay see them. Their platform work lives behind these interfaces.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace zorvik {

// An answer of the helper is success unless it carries an error, which is a
// failure with the helper's text; no answer in time is timeout.
class HelperCallResult {
 public:
  enum class Kind { success, failed, timeout };
  static HelperCallResult success() { return HelperCallResult(Kind::success, {}); }
  static HelperCallResult failed(QString text) { return HelperCallResult(Kind::failed, std::move(text)); }
  static HelperCallResult timeout() { return HelperCallResult(Kind::timeout, {}); }
  Kind kind() const { return kind_; }
  bool is_success() const { return kind_ == Kind::success; }
  const QString& text() const { return text_; }

 private:
  HelperCallResult(Kind kind, QString text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  QString text_;
};

class PrivilegedHelperManager {
 public:
  virtual ~PrivilegedHelperManager() = default;
  // True when the helper is installed; otherwise runs the install dialog and
  // returns false.
  virtual bool checkHelperInstall() = 0;
  // The calls below block the caller until the helper answers or the time
  // limit (seconds) passes.
  virtual HelperCallResult ping(int timeout_seconds) = 0;
  // Points the system proxy at 127.0.0.1 with these ports; the helper owns
  // the bypass list.
  virtual HelperCallResult enableProxy(int http_port, int socks_port, int timeout_seconds) = 0;
  virtual HelperCallResult disableProxy(int timeout_seconds) = 0;
  // Shows the helper failure alert (main thread); `detail` is the failure's
  // own text, shown with it.
  virtual void showHelperBrokenAlert(const QString& detail) = 0;
};

// The texts of the last `setup` call, passed on to the tunnel at its start.
struct ZorvikEnv {
  QString env;
  QString config;
};

class TunnelManager {
 public:
  // Connection status values the host branches on.
  static constexpr int status_connecting = 2;
  static constexpr int status_connected = 3;

  // The provider's reply bytes; empty optional when the reply carries no data.
  using MessageReply = std::function<void(std::optional<QByteArray>)>;

  virtual ~TunnelManager() = default;
  virtual void set_b_env(ZorvikEnv env) = 0;
  virtual std::optional<ZorvikEnv> b_env() const = 0;
  // Installs what is missing and starts the tunnel asynchronously.
  virtual void start_mode_tun(const QString& outbound) = 0;
  virtual int status() const = 0;
  virtual void stop() = 0;
  // Sent only while the tunnel is connected, otherwise dropped. `reply` may
  // be empty and may run on any thread.
  virtual void sendMessage(const QString& type, const QString& msg, MessageReply reply) = 0;
};

}  // namespace zorvik
