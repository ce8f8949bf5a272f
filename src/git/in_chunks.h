// Work over a range of items split into equal chunks run side by side, for
// the in-process looks at many files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <future>
#include <vector>

namespace ravel::git {

/// Runs work(from, to) over [0, count) in threads equal chunks side by side,
/// the first on this thread.
template <typename Work>
void in_chunks(std::size_t count, std::size_t threads, Work const& work) {
    std::size_t const chunk = (count + threads - 1) / threads;
    std::vector<std::future<void>> others;
    for (std::size_t t = 1; t < threads; ++t)
        others.push_back(
            std::async(std::launch::async, work, std::min(t * chunk, count), std::min((t + 1) * chunk, count)));
    work(0, std::min(chunk, count));
    for (auto& f : others) f.get();
}

}  // namespace ravel::git
