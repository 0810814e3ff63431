/*
 * Installs the process-wide logging at most once and serves every event through it.
 * install_logging builds a Facility holding the parsed filter, the clock, the line forms and an
 * optional rolling FileWriter, then publishes it through an atomic pointer. enabled, emit,
 * most_verbose_level and flush_logs only load that pointer, so before installation they drop or
 * report nothing. Each passing event goes straight to standard output under a lock and is also
 * queued for the file writer.
 */
#include "platform/log/log.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/log/log_filter.h"
#include "platform/log/log_setup.h"
#include "platform/thread_number.h"

#ifdef _WIN32
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace tollmark::log {
namespace {

// Everything that installation fixes. Built once and never freed or changed,
// so threads that still emit while the process exits find it intact.
struct Facility {
  Filter filter;
  Clock clock;
  LineForm stdout_form;
  LineForm file_form;
  std::unique_ptr<FileWriter> file;
  std::mutex stdout_lock;
};

// Set by the first install that gets past its setup; every later install returns an error and its
// Facility is freed.
std::atomic<bool> claimed{false};
std::atomic<Facility*> facility{nullptr};

// One line, in one write unless the system takes only part of it; the lock
// keeps the rest of a split line ahead of other threads' lines. A line that
// cannot be written is lost.
void write_stdout(Facility& f, const std::string& line) {
  std::lock_guard lock(f.stdout_lock);
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
#ifdef _WIN32
    const auto written = ::_write(1, data, static_cast<unsigned>(left));
#else
    const auto written = ::write(STDOUT_FILENO, data, left);
#endif
    // A write interrupted by a signal is retried. Any other failure, or a write of zero bytes,
    // drops the rest of the line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

// A closed pipe on standard output must cost the line, not the process.
void ignore_broken_pipes() {
#ifndef _WIN32
  struct sigaction current {};
  // The handler is replaced only when it is still the default, so a handler or ignore set
  // elsewhere stays in place.
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
  }
#endif
}

void write_queued_lines_at_exit() {
  Facility* f = facility.load(std::memory_order_acquire);
  // stop() writes every queued line and joins the thread. The Facility itself stays alive for
  // threads still emitting.
  if (f != nullptr && f->file) f->file->stop();
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  const Facility* f = facility.load(std::memory_order_acquire);
  return f != nullptr && f->filter.passes(level, target);
}

std::optional<Level> most_verbose_level() {
  const Facility* f = facility.load(std::memory_order_acquire);
  return f != nullptr ? f->filter.most_verbose_level() : std::nullopt;
}

void emit(Level level, std::string_view target, std::string_view message) {
  Facility* f = facility.load(std::memory_order_acquire);
  // The filter is checked again because library bridges call emit without asking enabled first.
  if (f == nullptr || !f->filter.passes(level, target)) return;
  // One timestamp and thread number serve both outputs, so the console line and the file line for
  // an event agree.
  const TimePoint now = f->clock();
  const int thread = thread_number();
  write_stdout(*f, format_line(f->stdout_form, now, thread, level, target, message));
  // submit drops the line when the queue is full; the result is not used.
  if (f->file) f->file->submit(format_line(f->file_form, now, thread, level, target, message));
}

Result<void, std::string> install_logging(LogSetup setup) {
  auto f = std::make_unique<Facility>();
  f->filter = Filter::parse(setup.filter_text);
  f->clock = setup.clock;
  f->stdout_form = {.thread_field = true, .colour = colour_from_environment()};
  if (setup.file) {
    auto writer = FileWriter::open(*setup.file, {.clock = std::move(setup.clock),
                                                 .queue_limit = setup.file_queue_limit,
                                                 .start_paused = setup.file_writer_paused});
    if (!writer) return err("initializing rolling file appender failed: " + writer.error());
    f->file = std::move(*writer);
    f->file_form = {.thread_field = false, .colour = colour_from_environment()};
  }
  // This check comes after the file is opened. A losing caller's writer is destroyed with f, which
  // stops its thread.
  if (claimed.exchange(true)) return err(std::string("failed to set global default subscriber"));
  ignore_broken_pipes();
  const bool has_file = f->file != nullptr;
  // The release store pairs with the acquire loads, so a reader that sees the pointer also sees a
  // fully built Facility.
  facility.store(f.release(), std::memory_order_release);
  // Only the single winning install reaches here, so the exit hook is registered at most once.
  if (has_file) std::atexit(write_queued_lines_at_exit);
  return {};
}

Result<void, std::string> install_logging(std::string_view filter_text,
                                          const std::optional<std::string>& file) {
  return install_logging(LogSetup{.filter_text = std::string(filter_text), .file = file});
}

void flush_logs() {
  Facility* f = facility.load(std::memory_order_acquire);
  if (f != nullptr && f->file) f->file->flush();
}

}  // namespace tollmark::log
