#pragma once
// The heap of a binary that links tollmark_heap_count: once counting has begun,
// its global operator new and delete count the usable size of every block they
// hand out and take back, and the blocks handed out. Until then they cost one untaken branch.

#include <cstdint>

namespace tollmark::heap_count {

// Begins counting, and a new peak at the heap in use now.
void reset_peak();
// Ends counting.
void stop();
// The most heap in use since reset_peak(), above what was in use then.
int64_t peak_since_reset();
// The heap in use now, above what was in use at reset_peak().
int64_t in_use_since_reset();
// The blocks handed out since reset_peak().
int64_t allocations_since_reset();

}  // namespace tollmark::heap_count
