// The connection's state as the engine's event texts and the user's
// actions move it: status, traffic figures, run time, the selected line,
// line latencies and the quota stop.
#pragma once

#include "macos/Runner/embedding/channels.hpp"
#include "ui/src/records.hpp"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <optional>

namespace zorvik::app {

enum class ZorvikStatus { Idle, Connecting, Connected, DisConnecting };
// "ZorvikStatus." followed by the member name.
QString toString(ZorvikStatus status);

class ConnectionController final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString status READ statusName NOTIFY changed)
  Q_PROPERTY(bool connected READ isConnected NOTIFY changed)
  Q_PROPERTY(qint64 tx READ tx NOTIFY changed)
  Q_PROPERTY(qint64 rx READ rx NOTIFY changed)
  Q_PROPERTY(qint64 runSeconds READ runSeconds NOTIFY changed)

 public:
  using PingSink = std::function<void(const QString& tag, int delay)>;
  // Gives the remaining traffic, or nothing when it cannot (no account).
  using SyncSink = std::function<std::optional<qint64>(qint64 flow, qint64 pflow)>;

  // attachEvents: subscribes to the event channel with the subscription
  // held (texts queue in order until resumeEvents) and the ticker stopped.
  ConnectionController(embedding::EventChannel* events, embedding::MethodChannel* bridge,
                       PingSink onPing, SyncSink onSync, QObject* parent = nullptr);

  ZorvikStatus status() const { return status_; }
  QString statusName() const;  // the member name: "Idle", "Connecting", ...
  bool isConnected() const { return status_ == ZorvikStatus::Connected; }
  qint64 tx() const { return tx_; }
  qint64 rx() const { return rx_; }
  qint64 runSeconds() const { return run_seconds_; }
  bool tickerRunning() const { return ticker_.isActive(); }
  bool eventsHeld() const { return held_; }

  const std::optional<SelectedLine>& selectedLine() const { return selected_; }
  void setSelectedLine(std::optional<SelectedLine> line) { selected_ = std::move(line); }

  // Releases the held subscription and delivers what queued meanwhile.
  Q_INVOKABLE void resumeEvents();
  void handleEngineEvent(const QString& text);
  void setRates(qint64 tx, qint64 rx);
  Q_INVOKABLE void startConnecting();
  Q_INVOKABLE void startDisconnecting();
  void resetToIdle();

  // Fall-back time of Connecting and DisConnecting, and the tick.
  static constexpr int fallback_ms = 3000;
  static constexpr int tick_ms = 1000;

 signals:
  void changed();

 private:
  void parsePingEvent(const QString& item);
  void parseFlowEvent(const QString& item);
  void parseSyncEvent(const QString& item);
  void onEvent(const QVariant& event);

  embedding::EventChannel* events_;
  embedding::MethodChannel* bridge_;
  PingSink on_ping_;
  SyncSink on_sync_;
  ZorvikStatus status_ = ZorvikStatus::Idle;
  qint64 tx_ = 0;
  qint64 rx_ = 0;
  qint64 run_seconds_ = 0;
  QTimer ticker_;
  bool held_ = true;
  QStringList queued_;
  std::optional<SelectedLine> selected_;
};

// The text of one field of an event item: after `label` up to one
// character before `next_label` (or to the end when there is none).
// Nothing when a label is missing or the next one comes first.
std::optional<QString> eventField(const QString& item, const QString& label,
                                  const QString& next_label = {});
// A decimal integer with an optional sign and blanks around it.
std::optional<qint64> eventNumber(const QString& text);

}  // namespace zorvik::app
