// FIFOs standing where the tool expects plain files (POSIX only), and a bounded way to run an
// operation that might wait on one for ever.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

namespace nuv_test {

// Creates a FIFO at `path`; throws on failure.
void make_fifo(const std::filesystem::path& path);

// Runs `operation` on a thread of its own and answers whether it returned within `limit`.
// When it did not, it is taken to wait on one of `fifos`: each is opened from the other side,
// again and again, until the operation returns, so that the test can fail instead of hanging.
bool returns_within(const std::function<void()>& operation,
                    const std::vector<std::filesystem::path>& fifos,
                    std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace nuv_test
