// App's calls on the host's bridge channel that set up, start and stop the
// engine, change its routing policy and ping lines.
#pragma once

#include "ui/src/app_globals.hpp"
#include "ui/src/task.hpp"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace zorvik::app {

// One call; the host's answer (an error or "not implemented" included).
Task<embedding::MethodResult> invokeBridge(embedding::MethodChannel* bridge, QString method,
                                           QVariant arguments);

// "setup" with {"env", "config"}: the Boolean reply, anything else false.
Task<bool> bridgeSetup(AppContext& ctx, QByteArray configText, QString envText);
// "start_system" / "start_tun" with {"outbound"}: the Boolean reply,
// anything else false.
Task<bool> bridgeStartSystem(embedding::MethodChannel* bridge, QByteArray outbound);
Task<bool> bridgeStartTun(embedding::MethodChannel* bridge, QByteArray outbound);
// "stop"; the reply is not used. Always true once the host answered.
Task<bool> bridgeStop(embedding::MethodChannel* bridge);
// "set_proxy_policy" with the mode's integer code.
Task<bool> bridgeSetProxyPolicy(embedding::MethodChannel* bridge, int code);
// "ping" with the outbound texts; the reply is awaited and not used.
Task<bool> bridgePing(embedding::MethodChannel* bridge, QStringList outbounds);

}  // namespace zorvik::app
