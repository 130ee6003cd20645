// Monitoring statistics of samples with missing points, by conditional-mean
// replacement: the standardized values of the missing points of a row are
// replaced by their mean given the observed ones under the covariance of the
// model's standardized samples, and the completed row gets the statistics a
// full row gets (T² of its scores, Q of its residual over all its points).
//
// With W = S⁻¹ the precision matrix, the mean of the missing points m given
// the observed o of a standardized row z is z_m = −W_mm⁻¹·W_mo·z_o: a solve of
// the size of the missing points alone, so the work of a row stays near that
// of a full row however many patterns the rows have. The covariance is the
// record's, written to 3 decimals: its smallest eigenvalues are lost in that
// rounding (some come out slightly negative), so the replacement uses
// S⁺ = V·diag(max(λ, 0) + ridge)·Vᵀ, the record's covariance with its
// eigenvalues raised to at least the ridge.
//
// A point is missing where its sample is not a finite number. A row that
// misses more than the allowed share of its points, or all of them, has NaN
// statistics as it would without replacement. The rows monitored with a
// completion go through the model's row blocks as every row does, their
// missing points 0 (full rows keep their results exactly); the projection
// of a row with missing points is then corrected by its completed points,
// z = z₀ + E_m·z_m: scores t = t₀ + P_mᵀ·z_m, and Q from the block's
// residual z₀ − P·t₀ with terms in the missing points and the components
// alone. So a row's results depend on that row and its place in its block
// alone, as a full row's do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "blocks.hpp"
#include "linalg.hpp"
#include "matrix_view.hpp"
#include "monitor.hpp"

namespace pca_core {

// W = (S⁺)⁻¹ for the covariance S (n×n, symmetric, column-major) of a
// model's standardized samples: S⁺ = V·diag(max(λ, 0) + ridge)·Vᵀ. Throws
// std::invalid_argument for a ridge that is not a positive number or a
// covariance that is not finite, and LinAlgError when it cannot be
// decomposed.
std::vector<double> completion_precision(const std::vector<double>& covariance, std::size_t n,
                                         double ridge, const Lapack& lapack);

class Completion {
  public:
    // The completion of rows under `model` by the precision matrix W (n×n,
    // symmetric, positive definite, column-major, in the model's column
    // order), letting rows with at most `most_missing` of their n points
    // missing (a share in [0, 1)) get statistics. Throws
    // std::invalid_argument for a share outside [0, 1) or a matrix of
    // another size.
    Completion(const MonitorModel& model, std::vector<double> precision, double most_missing);

    std::size_t columns() const { return n_; }

    // The most missing points a row of the model may have and get statistics.
    std::size_t most_missing() const { return most_; }

    // The room per row for the columns it misses: the most a row with
    // statistics may miss (at least 1).
    std::size_t row_columns() const { return most_ == 0 ? 1 : most_; }

    // Rows [r0, r0 + rows) of `x` standardized into `z` (row-major) as
    // standardize_rows does, the points that are not finite numbers 0, each
    // row's count of them in `missing`, and for a row with at most
    // row_columns() of them those columns, in increasing order, from
    // columns[i·row_columns()] on.
    void standardize(const MatrixView& x, std::size_t r0, std::size_t rows,
                     const Standardization& s, double* z, std::uint32_t* missing,
                     std::uint32_t* columns) const;

    // A block's rows after `standardize` and the projection of their z:
    // standardized values, scores and rebuilds (row-major), counts and
    // missing columns.
    struct Block {
        const double* z;
        const double* scores;
        const double* rebuilt;
        const std::uint32_t* missing;
        const std::uint32_t* columns;
    };

    // Rows [r0, r0 + rows) of `x`, whose results the row blocks have written
    // into `out` from `block`: every row with a missing point gets the
    // statistics of its completed row (NaN beyond the allowed share), and
    // every row its count of missing points in out.missing and the identity
    // of the set of columns it misses in out.patterns.
    void complete_rows(const MatrixView& x, const MonitorModel& model, std::size_t r0,
                       std::size_t rows, const Block& block, const MonitorOutput& out) const;

  private:
    std::size_t n_ = 0;
    std::size_t most_ = 0;
    std::vector<double> precision_;  // W = (S⁺)⁻¹, n×n column-major, symmetric
    std::vector<double> gram_;       // G = PᵀP, k×k
};

}  // namespace pca_core
