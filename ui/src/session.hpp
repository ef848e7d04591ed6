// Engine set-up and the launch sign-in: the rule files and stored settings
// at launch, the sign-in with the stored token and the session set-up that
// every completed sign-in runs.
#pragma once

#include "ui/src/app_root.hpp"
#include "ui/src/records.hpp"
#include "ui/src/task.hpp"

#include <QPointer>

namespace zorvik::app {

// Provisions the rule files, then applies the stored preferences; true
// when provisioning succeeded.
bool prepareLaunch(AppRoot& root);

// The session set-up after a completed sign-in: account, secret, pins,
// stored token, site settings, then "setup", then "/home". False (and the
// "Inner Error" notice) when the token store or the set-up failed.
Task<bool> setupEngineSession(AppRoot& root, LoginResult login);

// The environment record, enciphered, for the current session.
QString sessionEnvText(AppRoot& root);

// The launch sign-in with `token`; a closed page (`state` gone) stops it
// without further effect.
Task<bool> tokenSignIn(AppRoot& root, QPointer<LaunchState> state, QString token);

// The launch: provisioning and a 1 s minimum wait, then the landing
// choices (no token) or the sign-in.
Task<bool> runLaunch(AppRoot& root, QPointer<LaunchState> state);

// The minimum time the launch page shows.
inline constexpr int launch_min_ms = 1000;
// Attempts of the launch sign-in.
inline constexpr int sign_in_attempts = 10;

}  // namespace zorvik::app
