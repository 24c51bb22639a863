#pragma once
// The test process's own memory counters, on Linux and on Windows.

#include <cstdint>

namespace qo_test {

// Pages of the process held in memory (Linux: resident set; Windows: working
// set), in bytes; -1 where the counter cannot be read.
int64_t ResidentBytes();

// Memory committed to the process alone (Linux: resident anonymous pages;
// Windows: private bytes), in bytes; -1 where the counter cannot be read.
int64_t PrivateBytes();

}  // namespace qo_test
