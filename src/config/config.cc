/*
 * Builds the default lists the configuration records use, with each call returning a fresh vector,
 * and builds the tool_execution section default, which differs from a default-constructed section
 * only by requiring confirmation for rm.
 */
#include "config/config.h"

namespace tollmark {

std::vector<std::string> default_allowed_commands() {
  return {"ls", "find", "grep", "wc", "cat", "head", "tail", "git", "dotnet", "cargo", "npm"};
}

std::vector<std::string> default_allowed_extensions() {
  return {".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"};
}

std::vector<std::string> default_ignored_directories() {
  return {"assets", "icons", "images", "img", "static", "public"};
}

std::vector<std::string> default_fast_local_intents() {
  return {"SHELL", "META"};
}

ToolExecutionConfig ToolExecutionConfig::section_default() {
  ToolExecutionConfig c;
  c.require_confirmation_for = {"rm"};
  return c;
}

}  // namespace tollmark
