#pragma once
// The per-user folder where an application keeps its configuration.
//
// Linux and other Unix systems: $XDG_CONFIG_HOME/<application> when that
// variable holds an absolute path, else $HOME/.config/<application> when HOME
// holds one. Windows: the user's roaming application-data folder followed by
// <organisation>\<application>\config. The qualifier ("com") is taken for
// systems that name such folders by a reversed domain; none of these do.

#include <optional>
#include <string>
#include <string_view>

namespace tollmark {

// The folder, or nothing when the user's base folder cannot be found. The
// folder itself need not exist.
std::optional<std::string> user_config_folder(std::string_view qualifier,
                                              std::string_view organisation,
                                              std::string_view application);

// The separator that joins a folder and a name on this system.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

}  // namespace tollmark
