/*
 * Keeps the connection status, traffic figures and run time in step with the engine's event texts.
 * The constructor subscribes with events held, so they queue until resumeEvents replays them;
 * after that onEvent passes each text straight to handleEngineEvent, which splits it into items
 * and changes the state itself or hands the item to a parser. Ping and Sync figures leave through
 * the two sinks, and a Sync answer with no traffic left stops the engine over the bridge.
 * Connecting and DisConnecting come from method calls and fall back to Idle by timer.
 */
#include "ui/src/connection_controller.hpp"

#include "ui/src/app_globals.hpp"

#include <QPointer>
#include <QRegularExpression>

namespace zorvik::app {

QString toString(ZorvikStatus status) {
  switch (status) {
    case ZorvikStatus::Idle: return QStringLiteral("ZorvikStatus.Idle");
    case ZorvikStatus::Connecting: return QStringLiteral("ZorvikStatus.Connecting");
    case ZorvikStatus::Connected: return QStringLiteral("ZorvikStatus.Connected");
    case ZorvikStatus::DisConnecting: return QStringLiteral("ZorvikStatus.DisConnecting");
  }
  return {};
}

// The pattern allows one sign and digits, and toLongLong then refuses what does not fit qint64:
// twenty nines pass the length test and the pattern but give nothing.
std::optional<qint64> eventNumber(const QString& text) {
  // Long digit runs are refused before they reach the pattern.
  const QString t = text.trimmed();
  if (t.isEmpty() || t.size() > 24) return std::nullopt;
  static const QRegularExpression number(QStringLiteral("^[+-]?[0-9]+$"));
  if (!number.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  const qint64 n = t.toLongLong(&ok, 10);
  if (!ok) return std::nullopt;
  return n;
}

std::optional<QString> eventField(const QString& item, const QString& label,
                                  const QString& next_label) {
  const qsizetype at = item.indexOf(label);
  if (at < 0) return std::nullopt;
  const qsizetype start = at + label.size();
  if (next_label.isEmpty()) return item.mid(start);
  const qsizetype next = item.indexOf(next_label);
  if (next < 0) return std::nullopt;
  const qsizetype end = next - 1;  // the separator before the next label is skipped
  // In "Ping tag:s_12,delay:35" start is 9 and next is 14, so end is 13 and the four characters
  // s_12 are taken. In "tag:delay:3" the end falls before the start and there is no field, while
  // "tag:,delay:3" gives an empty one.
  if (end < start) return std::nullopt;
  return item.mid(start, end - start);
}

ConnectionController::ConnectionController(embedding::EventChannel* events,
                                           embedding::MethodChannel* bridge, PingSink onPing,
                                           SyncSink onSync, QObject* parent)
    : QObject(parent), events_(events), bridge_(bridge), on_ping_(std::move(onPing)),
      on_sync_(std::move(onSync)) {
  ticker_.setInterval(tick_ms);
  connect(&ticker_, &QTimer::timeout, this, [this] {
    logDebug(QStringLiteral("connection tick"));
    // Seconds are counted by ticks, not read from a clock; an Alived item above zero replaces the
    // count with the engine's figure.
    ++run_seconds_;
    emit changed();
  });
  if (events_ != nullptr) {
    // The handler may be called after the controller is gone; the QPointer is then null and the
    // event is dropped.
    QPointer<ConnectionController> self(this);
    const auto err = events_->listen({}, [self](const QVariant& event) {
      if (self) self->onEvent(event);
    });
    if (err) logError(QStringLiteral("Error: ") + err->code + QLatin1Char(' ') + err->message);
  }
}

QString ConnectionController::statusName() const {
  return toString(status_).mid(QStringLiteral("ZorvikStatus.").size());
}

void ConnectionController::onEvent(const QVariant& event) {
  if (event.typeId() != QMetaType::QString) return;
  if (held_) {
    queued_.append(event.toString());
    return;
  }
  handleEngineEvent(event.toString());
}

void ConnectionController::resumeEvents() {
  if (!held_) return;
  // Cleared before the replay, so a second call returns at once and the same texts are not
  // delivered twice.
  held_ = false;
  const QStringList queued = std::exchange(queued_, {});
  for (const auto& text : queued) handleEngineEvent(text);
}

void ConnectionController::handleEngineEvent(const QString& text) {
  // "Started|" splits into "Started" and an empty item, which matches no prefix and is skipped
  // like an unknown one.
  const QStringList items = text.split(QLatin1Char('|'));
  for (const QString& item : items) {
    if (item.startsWith(QLatin1String("Started"))) {
      tx_ = rx_ = run_seconds_ = 0;
      status_ = ZorvikStatus::Connected;
      // Starting a running QTimer restarts its interval, which would delay the next tick.
      if (!ticker_.isActive()) ticker_.start();
      emit changed();
    } else if (item.startsWith(QLatin1String("Alived"))) {
      // Skips the six letters and the separator: "Alived:120" leaves 120.
      const auto n = eventNumber(item.mid(7));
      // A run time that does not read ends the handling of the whole text.
      if (!n) return;
      // A zero run time is not taken as a stop: status, figures and ticker stay as they were.
      if (*n > 0) {
        tx_ = rx_ = 0;
        run_seconds_ = *n;
        status_ = ZorvikStatus::Connected;
        if (!ticker_.isActive()) ticker_.start();
        emit changed();
      }
    } else if (item.startsWith(QLatin1String("Terminal"))) {
      tx_ = rx_ = run_seconds_ = 0;
      status_ = ZorvikStatus::Idle;
      ticker_.stop();
      emit changed();
    } else if (item.startsWith(QLatin1String("Sync"))) {
      parseSyncEvent(item);
    } else if (item.startsWith(QLatin1String("Flow"))) {
      parseFlowEvent(item);
    } else if (item.startsWith(QLatin1String("Ping"))) {
      parsePingEvent(item);
    }
  }
}

// A Ping item that does not read is dropped alone; the items after it are still handled, unlike
// after a bad Alived.
void ConnectionController::parsePingEvent(const QString& item) {
  if (!item.contains(QLatin1String("tag:")) || !item.contains(QLatin1String("delay:"))) return;
  const auto tag = eventField(item, QStringLiteral("tag:"), QStringLiteral("delay:"));
  const auto delay_text = eventField(item, QStringLiteral("delay:"));
  if (!tag || !delay_text) return;
  const auto delay = eventNumber(*delay_text);
  // The sink takes an int, so a delay outside 32 bits is dropped rather than cut. Zero and
  // negative delays are passed on.
  if (!delay || *delay < INT32_MIN || *delay > INT32_MAX) return;
  const QString bare = tag->trimmed();
  logDebug(QStringLiteral("[MSG] PING ") + bare + QLatin1Char(':') + QString::number(*delay));
  if (on_ping_) on_ping_(bare, static_cast<int>(*delay));
}

void ConnectionController::parseFlowEvent(const QString& item) {
  const auto rx_text = eventField(item, QStringLiteral("rx:"), QStringLiteral("tx:"));
  const auto tx_text = eventField(item, QStringLiteral("tx:"));
  if (!rx_text || !tx_text) return;
  const auto rx = eventNumber(*rx_text);
  const auto tx = eventNumber(*tx_text);
  if (!rx || !tx) return;
  logDebug(QStringLiteral("[MSG] FLOW rx :") + QString::number(*rx) + QStringLiteral(" tx:") +
           QString::number(*tx));
  setRates(*tx, *rx);
}

void ConnectionController::parseSyncEvent(const QString& item) {
  // "flow:" is also found inside "pflow:", so an item with pflow alone passes this test;
  // eventField then finds the next label ahead of the value, and the item is logged as failed.
  if (!item.contains(QLatin1String("flow:")) || !item.contains(QLatin1String("pflow:"))) return;
  const auto failed = [&item] {
    logError(QStringLiteral("[MSG] SYNC  msg:") + item + QStringLiteral(" ,parse failed, igore it!"));
  };
  const auto flow_text = eventField(item, QStringLiteral("flow:"), QStringLiteral("pflow:"));
  const auto pflow_text = eventField(item, QStringLiteral("pflow:"));
  const auto flow = flow_text ? eventNumber(*flow_text) : std::nullopt;
  const auto pflow = pflow_text ? eventNumber(*pflow_text) : std::nullopt;
  if (!flow || !pflow) return failed();
  logDebug(QStringLiteral("[MSG] SYNC  msg:") + item);
  // The sink is asked in any status, so it gets the figures while idle too; only the stop below
  // depends on being connected.
  const auto remaining = on_sync_ ? on_sync_(*flow, *pflow) : std::nullopt;
  if (!remaining) return failed();
  if (*remaining < 1 && status_ == ZorvikStatus::Connected) {
    logDebug(QStringLiteral("no traffic left, stopping the connection"));
    QPointer<ConnectionController> self(this);
    // The status moves only once the host has replied, and the controller may be gone by then.
    const auto after_stop = [self](const embedding::MethodResult&) {
      if (self) self->startDisconnecting();
    };
    if (bridge_ == nullptr) {
      after_stop(embedding::MethodResult::not_implemented());
    } else {
      bridge_->invoke(QStringLiteral("stop"), QVariant(), after_stop);
    }
  }
}

void ConnectionController::setRates(qint64 tx, qint64 rx) {
  tx_ = tx;
  rx_ = rx;
  emit changed();
}

void ConnectionController::startConnecting() {
  status_ = ZorvikStatus::Connecting;
  // The shot is not cancelled when Started arrives; the status test at firing time is what leaves
  // the new connection alone.
  QTimer::singleShot(fallback_ms, this, [this] {
    if (status_ != ZorvikStatus::Connecting) return;
    resetToIdle();
    logDebug(QStringLiteral("connecting timed out"));
  });
  emit changed();
}

// The ticker keeps running in this state; Terminal or the fall-back stops it.
void ConnectionController::startDisconnecting() {
  status_ = ZorvikStatus::DisConnecting;
  emit changed();
  QTimer::singleShot(fallback_ms, this, [this] {
    if (status_ != ZorvikStatus::DisConnecting) return;
    resetToIdle();
    logDebug(QStringLiteral("disconnecting timed out"));
  });
}

void ConnectionController::resetToIdle() {
  tx_ = rx_ = run_seconds_ = 0;
  status_ = ZorvikStatus::Idle;
  ticker_.stop();
  emit changed();
}

}  // namespace zorvik::app
