// User, computer, session and folder facts of the platform.
#pragma once

#include <QString>
#include <optional>

// The name of the user the process runs as (getpwuid(geteuid())); none when it cannot be told.
std::optional<QString> platform_user_name();
// The computer's host name.
QString computer_name();
// True when the display names another host, or an SSH or XRDP session shows in the environment.
bool platform_remote_session();
// %APPDATA%: $APPDATA when set, else the XDG data folder. Without a trailing "/".
QString app_data_folder();
// The path of a shell special folder by its CSIDL number (16 the desktop, 26 %APPDATA%, ...);
// empty when unknown here. Not necessarily ending in "/".
QString platform_special_folder(int csidl);
