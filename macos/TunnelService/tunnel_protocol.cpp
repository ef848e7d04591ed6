/*
 * Supplies the protocol's default paths, its digest and the build's routing settings. Each
 * ZORVIK_TUN_ value here is a fallback that a build definition replaces.
 */
#include "macos/TunnelService/tunnel_protocol.hpp"

#include <QCryptographicHash>

#ifndef ZORVIK_TUN_DEVICE
#define ZORVIK_TUN_DEVICE "zorvik0"
#endif
#ifndef ZORVIK_TUN_ADDRESS
#define ZORVIK_TUN_ADDRESS "10.10.0.1/24"
#endif
#ifndef ZORVIK_TUN_ROUTE_TABLE
#define ZORVIK_TUN_ROUTE_TABLE 7355
#endif
#ifndef ZORVIK_TUN_FWMARK
#define ZORVIK_TUN_FWMARK 0x7a56
#endif
#ifndef ZORVIK_TUN_ADDRESS6
#define ZORVIK_TUN_ADDRESS6 "fd00:7a56::1/64"
#endif
#ifndef ZORVIK_TUN_RULE_PRIORITY
#define ZORVIK_TUN_RULE_PRIORITY 7355
#endif

namespace zorvik::tunnel {

QString default_socket_path() { return QStringLiteral("/run/zorvik/") + label + ".sock"; }

QString default_state_dir() { return QStringLiteral("/var/lib/zorvik-tunnel"); }

QString digest(const QByteArray& bytes) {
  return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

RouteSettings RouteSettings::build_defaults() {
  // Filled by position, so the order must follow the members of RouteSettings: table, mark and
  // priority are all 32-bit numbers, and a swap would compile unnoticed.
  return {QStringLiteral(ZORVIK_TUN_DEVICE), QStringLiteral(ZORVIK_TUN_ADDRESS),
          ZORVIK_TUN_ROUTE_TABLE, ZORVIK_TUN_FWMARK, ZORVIK_TUN_RULE_PRIORITY, 1500,
          QStringLiteral(ZORVIK_TUN_ADDRESS6)};
}

}  // namespace zorvik::tunnel
