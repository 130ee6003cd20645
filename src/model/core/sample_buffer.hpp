// The working buffer of the standardized samples: uninitialized, and on Linux
// backed by huge pages where the kernel offers them, so a large matrix does
// not pay one page fault per 4 KiB on first touch.
#pragma once

#include <cstddef>
#include <memory>

namespace pca_core {

struct FreeSamples {
    void operator()(double* data) const noexcept;
};

using SampleBuffer = std::unique_ptr<double[], FreeSamples>;

// Throws std::bad_alloc when the memory cannot be had.
SampleBuffer allocate_samples(std::size_t count);

}  // namespace pca_core
