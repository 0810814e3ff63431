/*
 * Builds IoError values either from an operating-system error number or from a given kind and
 * message. A number gets its kind name from a fixed table, the system's message text and the
 * number itself. display and debug then render either form, with the number shown only for
 * operating-system errors.
 */
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

#include "platform/debug_text.h"

namespace tollmark {

// EACCES and EPERM share "PermissionDenied". Any number not listed, 0 included, gives
// "Uncategorized".
const char* io_error_kind_name(int code) {
  switch (code) {
    case E2BIG:
      return "ArgumentListTooLong";
    case EADDRINUSE:
      return "AddrInUse";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case EBUSY:
      return "ResourceBusy";
    case ECONNABORTED:
      return "ConnectionAborted";
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ECONNRESET:
      return "ConnectionReset";
    case EDEADLK:
      return "Deadlock";
    case EDQUOT:
      return "FilesystemQuotaExceeded";
    case EEXIST:
      return "AlreadyExists";
    case EFBIG:
      return "FileTooLarge";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case EINTR:
      return "Interrupted";
    case EINVAL:
      return "InvalidInput";
    case EISDIR:
      return "IsADirectory";
    case ELOOP:
      return "FilesystemLoop";
    case ENOENT:
      return "NotFound";
    case ENOMEM:
      return "OutOfMemory";
    case ENOSPC:
      return "StorageFull";
    case ENOSYS:
      return "Unsupported";
    case EMLINK:
      return "TooManyLinks";
    case ENAMETOOLONG:
      return "InvalidFilename";
    case ENETDOWN:
      return "NetworkDown";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ENOTCONN:
      return "NotConnected";
    case ENOTDIR:
      return "NotADirectory";
    case ENOTEMPTY:
      return "DirectoryNotEmpty";
    case EPIPE:
      return "BrokenPipe";
    case EROFS:
      return "ReadOnlyFilesystem";
    case ESPIPE:
      return "NotSeekable";
    case ESTALE:
      return "StaleNetworkFileHandle";
    case ETIMEDOUT:
      return "TimedOut";
    case ETXTBSY:
      return "ExecutableFileBusy";
    case EXDEV:
      return "CrossesDevices";
    case EINPROGRESS:
      return "InProgress";
    case EACCES:
    case EPERM:
      return "PermissionDenied";
    case EAGAIN:
      return "WouldBlock";
    default:
      return "Uncategorized";
  }
}

IoError IoError::from_os(int code) {
  IoError e;
  e.os_ = true;
  e.code_ = code;
  e.kind_ = io_error_kind_name(code);
  // Whatever strerror_r returns is copied into message_ by the assignment, so nothing keeps
  // pointing into this stack buffer after the return.
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in buffer.
  e.message_ = strerror_r(code, buffer, sizeof buffer);
  return e;
}

IoError IoError::simple(std::string kind, std::string message) {
  IoError e;
  e.kind_ = std::move(kind);
  e.message_ = std::move(message);
  return e;
}

std::string IoError::display() const {
  // A simple error carries no number, so only an operating-system error gets a suffix, e.g. code 2
  // adds " (os error 2)".
  if (!os_) return message_;
  return message_ + " (os error " + std::to_string(code_) + ")";
}

std::string IoError::debug() const {
  std::string out;
  if (os_) {
    out = "Os { code: " + std::to_string(code_) + ", kind: " + kind_ + ", message: ";
  } else {
    // The kind is printed bare after "kind:", so kind names from simple() should be one word like
    // "InvalidData".
    out = "Error { kind: " + kind_ + ", message: ";
  }
  // The message alone goes through the quoting helper; code and kind are written as plain text.
  append_debug_quoted(out, message_);
  out += " }";
  return out;
}

}  // namespace tollmark
