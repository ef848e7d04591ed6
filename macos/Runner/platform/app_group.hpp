// The folder shared by the host, App and the engine under one group id.
#pragma once

#include <QString>

namespace zorvik::platform {

inline constexpr char app_group_id[] = "group.com.tesvo.zorvik";

// <root>/<group_id>, where root is $ZORVIK_APP_GROUP_ROOT when set (tests,
// portable installs) or $XDG_DATA_HOME/zorvik (~/.local/share/zorvik).
// The folder is not created here.
QString app_group_container(const QString& group_id = app_group_id);

}  // namespace zorvik::platform
