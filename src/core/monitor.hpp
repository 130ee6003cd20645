// Monitoring statistics of new samples under a trained model: Hotelling's T²
// over the retained components, the residual statistic Q in standardized
// units, the combined index, and on request the residuals in engineering
// units and the scores. The samples are standardized and projected block by
// block with the functions training uses (blocks.hpp).
//
// A run of samples may arrive in pieces (a stream of them): every row's
// statistics are the same to the last bit whichever pieces it arrived in.
// The blocks are therefore counted from the first row of the whole run
// (`first_row`), every block is of the same number of rows (a piece's first
// and last blocks are padded with rows of zeros), and the library's products
// run on one thread, so each row goes through the same products at the same
// place of a block of the same size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "linalg.hpp"
#include "matrix_view.hpp"
#include "stop.hpp"

namespace pca_core {

class Completion;  // missing.hpp

// The model as its record gives it.
struct MonitorModel {
    std::size_t n = 0;
    std::size_t k = 0;
    std::vector<double> mean;         // per point
    std::vector<double> std_dev;      // per point
    std::vector<double> loadings;     // P, column-major n×k
    std::vector<double> eigenvalues;  // the k retained
    // The 99% limits of Q and T² that weigh the combined index
    // φ = Q / q_limit + T² / t2_limit; NaN where the record has none.
    double q_limit = std::numeric_limits<double>::quiet_NaN();
    double t2_limit = std::numeric_limits<double>::quiet_NaN();
};

// Where the results go; a null pointer leaves that result out. t2, q and phi
// hold one value per row, scores m×k row-major, residuals m×residual_count
// row-major: the residuals of columns [residual_first, residual_first +
// residual_count) of the rows monitored (0 columns: all of them); missing,
// with a completion of missing points, each row's count of them, and
// patterns an identity of the set of columns it misses (0 for a full row, and
// for a row beyond the allowed share): two rows within the share that miss the
// same columns have the same identity, and rows of another set almost never.
struct MonitorOutput {
    double* t2 = nullptr;
    double* q = nullptr;
    double* phi = nullptr;
    double* residuals = nullptr;
    double* scores = nullptr;
    std::uint32_t* missing = nullptr;
    std::uint64_t* patterns = nullptr;
    std::size_t residual_first = 0;
    std::size_t residual_count = 0;

    // The same outputs from row `rows` on, for a model of k components and n
    // columns.
    MonitorOutput from_row(std::size_t rows, std::size_t n, std::size_t k) const;
};

// The statistics of every row of `samples` (m×n) under `model`, in row blocks
// shared by worker threads; each row's results depend on that row alone and
// on its place in the whole run, `first_row` being the place of row 0. A row
// holding NaN or an infinity gives NaN or infinities, unless a `completion`
// gives it the statistics of the points that report (missing.hpp). Throws
// `Stopped` when `stop` asks for it, with the outputs partly written.
void monitor(const MatrixView& samples, const MonitorModel& model, const Lapack& lapack,
             const MonitorOutput& out, StopRequest& stop, std::size_t first_row = 0,
             const Completion* completion = nullptr);

// A model of a lag-augmented matrix: the row of instant t holds the samples
// of p points at t - lags, …, t - 1, t, in that order (the model's columns
// oldest lag first, model.n = (lags + 1)·p), so the row is the run of
// samples from row t - lags to row t of a matrix of contiguous rows, read in
// place. `samples` are m rows of p points (row-major, contiguous); `history`
// the h rows just before them (h = min(lags, seen)) and `seen` the number of
// rows of the run before `samples`. Instants with fewer than `lags` samples
// before them in the run get NaN statistics (NaN residuals and scores).
// Residuals, when asked for, are those of the columns of lag 0 (p per row).
// With a `completion`, a sample that is not a finite number is a missing
// point of every row whose lags take it.
struct LaggedSamples {
    const double* samples = nullptr;
    std::size_t m = 0;
    std::size_t p = 0;
    const double* history = nullptr;
    std::size_t h = 0;
    std::size_t seen = 0;
    std::size_t lags = 0;
};

void monitor_lagged(const LaggedSamples& x, const MonitorModel& model, const Lapack& lapack,
                    const MonitorOutput& out, StopRequest& stop,
                    const Completion* completion = nullptr);

// Exponentially weighted moving averages of T² and Q, s = λ·x + (1 − λ)·s,
// started at the first statistic that is not NaN (s = x there); a NaN
// statistic leaves its average unchanged and stays NaN. `t2` and `q` hold the
// averages so far (NaN: none yet) and are carried from piece to piece.
struct Smoothing {
    double lambda = 1.0;
    double t2 = std::numeric_limits<double>::quiet_NaN();
    double q = std::numeric_limits<double>::quiet_NaN();
};

// Replaces the m values of out.t2 and out.q by their averages and sets
// out.phi from the averages, with the model's weights, in one pass in order.
void smooth(const MonitorOutput& out, std::size_t m, const MonitorModel& model, Smoothing& state);

// The same averages of each of the c columns of `values` (m×c, row-major), in
// place: s = λ·x + (1 − λ)·s, started at the column's first value that is
// not NaN; a NaN value leaves its average unchanged and stays NaN. `state`
// holds the c averages so far (NaN: none yet) and is carried on.
void exponential_averages(double* values, std::size_t m, std::size_t c, double lambda,
                          double* state);

}  // namespace pca_core
