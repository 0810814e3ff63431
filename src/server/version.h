#pragma once

namespace tollmark {

inline constexpr const char* kProgramName = "tollmark";
inline constexpr const char* kVersion = "0.1.0";

}  // namespace tollmark
