#pragma once
// An input/output error as the operating system reports it, or a plain one of
// our own (such as text that is not UTF-8), with the display and debug forms
// that start-up prints and that error documents carry.

#include <string>

namespace tollmark {

class IoError {
 public:
  // An error number of the operating system, e.g. errno after a failed call.
  static IoError from_os(int code);
  // An error of ours with a kind name ("InvalidData") and a message.
  static IoError simple(std::string kind, std::string message);

  bool is_os() const { return os_; }
  int code() const { return code_; }
  const std::string& kind() const { return kind_; }        // "NotFound", "AddrInUse", ...
  const std::string& message() const { return message_; }  // the system's message

  // "No such file or directory (os error 2)"; the message alone for a simple error.
  std::string display() const;
  // Os { code: 2, kind: NotFound, message: "No such file or directory" }
  // Error { kind: InvalidData, message: "stream did not contain valid UTF-8" }
  std::string debug() const;

 private:
  bool os_ = false;
  int code_ = 0;
  std::string kind_;
  std::string message_;
};

// The kind name of an operating-system error number ("Uncategorized" when none fits).
const char* io_error_kind_name(int code);

}  // namespace tollmark
