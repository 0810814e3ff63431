/*
 * Implements the rolling log file writer. Any thread submits lines into a LineQueue, a lock-free
 * stack of nodes counted against a limit. The single writer thread takes the whole stack at once,
 * reverses it into submission order and appends each line, switching files when the clock's day
 * changes. flush and stop push a marker or raise stopping_ and wake the thread. Both start a
 * paused thread first, so they never wait on a thread that does not exist.
 */
#include "platform/log/log_file.h"

#include <cerrno>
#include <filesystem>

#include "platform/io_error.h"

namespace tollmark::log {

LineQueue::~LineQueue() {
  // Detaching the whole list frees the nodes that were never drained.
  Node* node = head_.exchange(nullptr);
  while (node != nullptr) {
    Node* next = node->next;
    delete node;
    node = next;
  }
}

bool LineQueue::try_push(std::string line) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // A slot is reserved before the node exists, so concurrent producers cannot exceed the limit.
    // For example, with limit 2 and held 2, the line is refused.
    if (held >= limit_) return false;
  } while (!held_.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  push(new Node{std::move(line), nullptr, nullptr});
  return true;
}

void LineQueue::push_marker(std::atomic<bool>* reached) {
  push(new Node{{}, reached, nullptr});
}

void LineQueue::push(Node* node) {
  Node* head = head_.load(std::memory_order_relaxed);
  do {
    node->next = head;
  } while (!head_.compare_exchange_weak(head, node));
  // Each push bumps wake_, so a consumer waiting on an older epoch returns.
  interrupt();
}

void LineQueue::interrupt() {
  wake_.fetch_add(1);
  wake_.notify_one();
}

LineQueue::Node* LineQueue::reverse(Node* node) {
  Node* reversed = nullptr;
  while (node != nullptr) {
    Node* next = node->next;
    node->next = reversed;
    reversed = node;
    node = next;
  }
  // The stack holds the newest entry first; the reversed list runs oldest first, as drain hands it
  // out.
  return reversed;
}

namespace {

// Opens a log file for appending, creating the folders on its way.
Result<std::FILE*, std::string> open_log_file(const std::string& path) {
  const auto failed = [&path](int code) {
    return err(path + ": " + IoError::from_os(code).display());
  };
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(ec.value());
  }
  // Cleared so that a fopen failure which sets no errno reports EIO instead of a stale number.
  errno = 0;
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return failed(errno != 0 ? errno : EIO);
  return file;
}

}  // namespace

Result<std::unique_ptr<FileWriter>, std::string> FileWriter::open(std::string base,
                                                                  Options options) {
  const TimePoint now = options.clock();
  auto file = open_log_file(log_file_name(base, now));
  if (!file) return err(std::move(file).error());
  const bool paused = options.start_paused;
  auto writer = std::unique_ptr<FileWriter>(new FileWriter(
      std::move(base), std::move(options), *file, std::chrono::floor<std::chrono::days>(now)));
  if (!paused) writer->resume();
  return writer;
}

FileWriter::FileWriter(std::string base, Options options, std::FILE* file,
                       std::chrono::sys_days day)
    : base_(std::move(base)),
      clock_(std::move(options.clock)),
      queue_(options.queue_limit),
      file_(file),
      day_(day) {}

FileWriter::~FileWriter() {
  stop();
  std::fclose(file_);
}

bool FileWriter::submit(std::string line) {
  if (stopping_.load(std::memory_order_relaxed)) return false;
  return queue_.try_push(std::move(line));
}

void FileWriter::resume() {
  std::lock_guard lock(control_);
  if (!started_ && !stopped_) start_locked();
}

void FileWriter::flush() {
  std::lock_guard lock(control_);
  if (stopped_) return;
  if (!started_) start_locked();
  // reached lives on this stack frame. Waiting until the writer sets it keeps the pointer valid,
  // and holding control_ keeps stop from joining in between.
  std::atomic<bool> reached{false};
  queue_.push_marker(&reached);
  reached.wait(false);
}

void FileWriter::stop() {
  std::lock_guard lock(control_);
  if (stopped_) return;
  if (!started_) start_locked();
  // stopping_ is set before the wake, and run reads the epoch before draining. The writer
  // therefore either sees stopping_ after an empty drain or is woken by the bump.
  stopping_.store(true);
  queue_.interrupt();
  thread_.join();
  stopped_ = true;
}

void FileWriter::start_locked() {
  started_ = true;
  thread_ = std::thread([this] { run(); });
}

void FileWriter::run() {
  const auto on_line = [this](std::string&& line) { write(line); };
  const auto on_marker = [this](std::atomic<bool>* reached) {
    std::fflush(file_);
    reached->store(true);
    reached->notify_all();
  };
  for (;;) {
    const std::uint32_t epoch = queue_.epoch();
    if (queue_.drain(on_line, on_marker)) {
      // Each batch is flushed once, and the loop drains again before it checks stopping_.
      std::fflush(file_);
      continue;
    }
    // Stopping is only noticed with the queue empty, so what was queued before
    // `stop()` still reaches the file.
    if (stopping_.load()) break;
    // Returns at once if anything was pushed after the epoch was read, so no entry is left
    // waiting.
    queue_.wait(epoch);
  }
}

void FileWriter::write(const std::string& line) {
  const TimePoint now = clock_();
  const auto day = std::chrono::floor<std::chrono::days>(now);
  // A clock jump backwards also counts as a new day and opens that date's file.
  if (day != day_) {
    // Whether or not the new file opens, this date is settled: a failure is
    // reported once and the lines go on to the file that is open.
    day_ = day;
    auto next = open_log_file(log_file_name(base_, now));
    if (next) {
      std::fclose(file_);
      file_ = *next;
    } else {
      const std::string report = "Couldn't create writer for logs: " + next.error() + "\n";
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
  }
  // The line goes to whichever file is open; a failed write is not reported.
  std::fwrite(line.data(), 1, line.size(), file_);
}

}  // namespace tollmark::log
