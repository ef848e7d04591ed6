// What the host and the tunnel service say to each other over the service's
// Unix socket: one JSON object per line each way, one answer per request.
//
//   {"call":"getVersion"}                  -> {"version":"1.2.3"}
//   {"call":"status"}                      -> {"status":1}
//   {"call":"start","options":{"env":..,"config":..,"outbound":..},
//    "aclDir":"/home/u/.local/share/zorvik/group.com.tesvo.zorvik/acl"}
//                                          -> {"ok":true,"status":2}
//   {"call":"stop"}                        -> {"ok":true,"status":1}
//   {"call":"message","message":"{\"type\":..,\"msg\":..}",
//    "size":123,"sha256":"<hex of the message bytes>"}
//                                          -> {"reply":"<base64>"} or {"reply":null}
//   {"call":"watch"}                       -> {"ok":true,"status":1}, then on that
//        connection only events: {"event":"status","status":3} and
//        {"event":"zorvik.tunnel.msg"} (texts wait for "fetchMessages").
//
// Any request may be answered {"error":"text"} instead. Status numbers:
// 0 invalid, 1 disconnected, 2 connecting, 3 connected. Every status also
// carries "changes", how often the status changed since the service started:
// a start answer and a watch event can cross on their way to the host, and
// the one with the higher count is the newer.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace zorvik::tunnel {

// The service's name: unit, program and socket names.
inline constexpr char label[] = "com.tesvo.zorvik.tunnel";
// The notification the service sends when it has texts waiting.
inline constexpr char messages_waiting[] = "zorvik.tunnel.msg";

inline constexpr int status_invalid = 0;
inline constexpr int status_disconnected = 1;
inline constexpr int status_connecting = 2;
inline constexpr int status_connected = 3;

// A rule file the service keeps a copy of may be at most this long.
inline constexpr qint64 max_rule_file = 16 * 1024 * 1024;
// Request lines are refused beyond this (a rule file, JSON-escaped, fits).
inline constexpr qint64 max_line = 6 * max_rule_file + 64 * 1024;

// /run/zorvik/com.tesvo.zorvik.tunnel.sock
QString default_socket_path();
// /var/lib/zorvik-tunnel: the rule-file copies and the routing journal.
QString default_state_dir();

// Lower-case hex SHA-256 of `bytes`: the check a message carries.
QString digest(const QByteArray& bytes);

// The routing the service sets while the tunnel runs (build settings).
struct RouteSettings {
  QString device;          // the tun device's name
  QString address;         // its address with prefix, e.g. 10.10.0.1/24
  std::uint32_t table;     // the routing table holding the tunnel's default route
  std::uint32_t mark;      // the firewall mark of the engine's own sockets
  std::uint32_t priority;  // the first of the two policy rules' priorities
  int mtu = 1500;
  // Its IPv6 address with prefix; empty: IPv6 is left alone. Also left alone
  // where the device has IPv6 switched off.
  QString address6;

  static RouteSettings build_defaults();
};

}  // namespace zorvik::tunnel
