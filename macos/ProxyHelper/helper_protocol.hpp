// What the host and the proxy helper say to each other over the helper's
// Unix socket: one JSON object per line each way, one answer per request.
//
//   {"call":"getVersion"}                         -> {"version":"..."}
//   {"call":"enableProxy","port":1088,"socksPort":1086,"pac":null,
//    "filterInterface":true,"ignoreList":["..."]}  -> {"ok":true}
//   {"call":"disableProxy","filterInterface":true} -> {"ok":true}
//
// Any request may instead be answered {"error":"text"}; the host treats that
// as a failure and shows the text.
#pragma once

#include <QString>

namespace zorvik::helper {

// The launchd-style label: unit names and the installed file name.
inline constexpr char label[] = "com.tesvo.zorvik.ProxyConfigHelper";
// The version this host expects; a helper answering another one is updated.
inline constexpr char version[] = "1";
// A request line longer than this is refused and the connection closed.
inline constexpr int max_line = 64 * 1024;

// The helper's socket in the user's runtime folder ($XDG_RUNTIME_DIR).
QString socket_path();
// The journal of the desktop proxy settings the helper replaced, kept until
// they are restored ($XDG_STATE_HOME/zorvik, ~/.local/state/zorvik).
QString journal_path();

}  // namespace zorvik::helper
