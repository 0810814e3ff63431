/*
 * Finds the per-user configuration folder from what the system reports. On Windows that is the
 * roaming application-data folder, converted from wide text to UTF-8. Elsewhere two environment
 * variables are tried in turn. Each name is added with joined, which puts in a separator only
 * where one is missing.
 */
#include "platform/user_folder.h"

#ifdef _WIN32
#include <shlobj.h>
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace tollmark {
namespace {

std::string joined(std::string folder, std::string_view name) {
  // An empty folder gets no separator, so joined("", "x") is "x"; "a/" and "b" give "a/b" with no
  // doubled separator.
  if (!folder.empty() && folder.back() != kPathSeparator) folder += kPathSeparator;
  folder += name;
  return folder;
}

#ifdef _WIN32

std::optional<std::string> roaming_app_data() {
  PWSTR wide = nullptr;
  if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &wide) != S_OK) {
    // The path is freed on failure too, because the caller must free it whatever the call returns.
    CoTaskMemFree(wide);
    return std::nullopt;
  }
  std::optional<std::string> out;
  // With a length of -1 the count includes the terminating null, so a size of 1 is an empty path
  // and gives nothing; the resize later drops that null.
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size > 1) {
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(static_cast<std::size_t>(size - 1));
    out = std::move(utf8);
  }
  CoTaskMemFree(wide);
  return out;
}

#else

// An environment variable that holds an absolute path.
std::optional<std::string> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // A missing, empty or relative value gives nothing, so the caller moves on to the next variable.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

#endif

}  // namespace

std::optional<std::string> user_config_folder(std::string_view /*qualifier*/,
                                              std::string_view organisation,
                                              std::string_view application) {
#ifdef _WIN32
  auto base = roaming_app_data();
  if (!base) return std::nullopt;
  return joined(joined(joined(*base, organisation), application), "config");
#else
  (void)organisation;
  // XDG_CONFIG_HOME wins over HOME; the organisation is not used on this branch.
  if (auto xdg = absolute_env("XDG_CONFIG_HOME")) return joined(*xdg, application);
  if (auto home = absolute_env("HOME")) return joined(joined(*home, ".config"), application);
  return std::nullopt;
#endif
}

}  // namespace tollmark
