// Products of the columns of a block of rows, for the cross products of wide
// sample matrices. The rows are packed in groups of kPackedWidth adjacent
// columns: a group's values for a run of rows lie one row after the other,
// kPackedWidth values each,
//
//     group[i * kPackedWidth + u] = z(i, g * kPackedWidth + u),
//
// so every product of two groups reads two contiguous streams.
//
// Each product is summed row after row in double precision: by one fused
// multiply-add per row on processors that have it, by a multiplication and
// an addition elsewhere, so its bits depend on the processor's instructions
// (as a BLAS library's do) but never on the number of threads.
#pragma once

#include <cstddef>

namespace pca_core {

constexpr std::size_t kPackedWidth = 8;

// out[v * kPackedWidth + u] += Σ_i a[i * kPackedWidth + u] · b[i * kPackedWidth + v]
// for u < kPackedWidth, v < kPackedWidth / 2, i < rows, the rows added in
// order: the products of the columns of one packed group (a) with four
// columns of another (b, which may point into the middle of a group). Rows
// added by consecutive calls give the bits of one call over all of them.
void add_packed_products(const double* a, const double* b, std::size_t rows, double* out);

}  // namespace pca_core
