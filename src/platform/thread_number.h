#pragma once
// Sequence numbers of the process's threads, for log lines: the main thread is
// 1, every other thread takes the next number when it first asks, so a thread
// that asks as soon as it starts is numbered in start order.

namespace tollmark {

// The calling thread's number. main() calls it first thing; the event loop's
// worker threads call it as the first thing they do.
int thread_number();

}  // namespace tollmark
