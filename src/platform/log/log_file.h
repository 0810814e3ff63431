#pragma once
// The daily rolling log file: lines are handed over by any thread through a
// bounded queue and appended by one background thread, which opens the next
// day's file on the first line it writes after midnight UTC.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/log/log_line.h"
#include "platform/result.h"

namespace tollmark::log {

// Lines waiting for the file writer at most; a line beyond that is dropped.
inline constexpr std::size_t kFileQueueLimit = 128'000;

// A bounded queue of lines with many producers and one consumer. Producers
// never wait: a line that finds the queue full is dropped. The consumer takes
// everything queued at once, oldest first. Besides lines, the queue carries
// markers, which the consumer answers once every line before them is handled.
class LineQueue {
 public:
  explicit LineQueue(std::size_t limit) : limit_(limit) {}
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // False when the queue already holds `limit` lines; the line is dropped.
  bool try_push(std::string line);
  // Queues a marker (beyond the limit: markers are not lines).
  void push_marker(std::atomic<bool>* reached);

  // For the consumer: hands every queued entry over, oldest first, calling
  // `on_line(std::string&&)` or `on_marker(std::atomic<bool>*)`. Returns false
  // when nothing was queued.
  template <class OnLine, class OnMarker>
  bool drain(OnLine&& on_line, OnMarker&& on_marker) {
    Node* node = reverse(head_.exchange(nullptr, std::memory_order_acquire));
    if (node == nullptr) return false;
    while (node != nullptr) {
      Node* next = node->next;
      if (node->marker != nullptr) {
        on_marker(node->marker);
      } else {
        held_.fetch_sub(1, std::memory_order_relaxed);
        on_line(std::move(node->line));
      }
      delete node;
      node = next;
    }
    return true;
  }

  // For the consumer, which reads `epoch()` before it drains: `wait(epoch)`
  // returns once something was queued after that reading, or `interrupt()` ran.
  std::uint32_t epoch() const { return wake_.load(); }
  void wait(std::uint32_t epoch) const { wake_.wait(epoch); }
  void interrupt();

 private:
  struct Node {
    std::string line;
    std::atomic<bool>* marker;
    Node* next;
  };
  void push(Node* node);
  static Node* reverse(Node* node);

  const std::size_t limit_;
  std::atomic<std::size_t> held_{0};  // lines queued or being queued
  std::atomic<Node*> head_{nullptr};  // newest first
  std::atomic<std::uint32_t> wake_{0};
};

class FileWriter {
 public:
  struct Options {
    Clock clock = [] { return std::chrono::system_clock::now(); };
    std::size_t queue_limit = kFileQueueLimit;
    // For tests: the writer thread takes no line until `resume()` or `flush()`.
    bool start_paused = false;
  };

  // Creates missing folders, opens (or appends to) today's file and starts the
  // writer thread. The error names the file and the operating system's reason.
  static Result<std::unique_ptr<FileWriter>, std::string> open(std::string base, Options options);

  // Writes what is queued, then stops and joins the writer thread.
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Hands a line to the writer thread; false when it was dropped (queue full,
  // or the writer has stopped). Never waits.
  bool submit(std::string line);

  // Returns once every line submitted before the call is in the file.
  void flush();

  // Writes what is queued and stops the writer thread; later lines are dropped.
  void stop();

  // Starts a writer opened with `start_paused`.
  void resume();

 private:
  FileWriter(std::string base, Options options, std::FILE* file, std::chrono::sys_days day);
  void start_locked();
  void run();
  void write(const std::string& line);

  const std::string base_;
  const Clock clock_;
  LineQueue queue_;

  // Only the writer thread touches these once it runs.
  std::FILE* file_;
  std::chrono::sys_days day_;

  std::atomic<bool> stopping_{false};
  std::mutex control_;  // serialises resume, flush and stop; never taken by `submit`
  bool started_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace tollmark::log
