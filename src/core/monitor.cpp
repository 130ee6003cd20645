#include "monitor.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

#include "blas_threads.hpp"
#include "blocks.hpp"
#include "missing.hpp"
#include "parallel.hpp"

namespace pca_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A worker's buffers: the standardized block, its scores and its rebuild,
// and the count of each row's missing points where a completion asks.
struct BlockBuffers {
    BlockBuffers(std::size_t rows, std::size_t n, std::size_t k, std::size_t row_columns)
        : z(new double[rows * n]),
          scores(new double[rows * k]),
          rebuilt(new double[rows * n]),
          missing(new std::uint32_t[rows]),
          columns(new std::uint32_t[rows * row_columns]) {}
    std::unique_ptr<double[]> z, scores, rebuilt;
    std::unique_ptr<std::uint32_t[]> missing, columns;
};

// The results of sample rows [r0, r0 + rows), which sit from row `at` on in
// the block whose standardized rows, scores and rebuild `b` holds.
void block_results(const MatrixView& x, const MonitorModel& model, std::size_t r0, std::size_t rows,
                   std::size_t at, const BlockBuffers& b, const MonitorOutput& out) {
    const std::size_t n = model.n;
    const std::size_t k = model.k;
    const double* __restrict eigenvalues = model.eigenvalues.data();
    for (std::size_t i = 0; i < rows; ++i) {
        const double* __restrict s = b.scores.get() + (at + i) * k;
        double t2 = 0.0;
        for (std::size_t l = 0; l < k; ++l) {
            t2 += s[l] * s[l] / eigenvalues[l];
        }
        const double* __restrict z = b.z.get() + (at + i) * n;
        const double* __restrict f = b.rebuilt.get() + (at + i) * n;
        double q = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            const double e = z[j] - f[j];
            q += e * e;
        }
        const std::size_t row = r0 + i;
        if (out.t2 != nullptr) {
            out.t2[row] = t2;
        }
        if (out.q != nullptr) {
            out.q[row] = q;
        }
        if (out.phi != nullptr) {
            out.phi[row] = q / model.q_limit + t2 / model.t2_limit;
        }
    }
    if (out.residuals != nullptr) {
        const std::size_t first = out.residual_first;
        const std::size_t count = out.residual_count != 0 ? out.residual_count : n;
        const double* __restrict mean = model.mean.data() + first;
        const double* __restrict std_dev = model.std_dev.data() + first;
        for (std::size_t i = 0; i < rows; ++i) {
            const std::size_t row = r0 + i;
            const double* __restrict f = b.rebuilt.get() + (at + i) * n + first;
            double* __restrict e = out.residuals + row * count;
            for (std::size_t j = 0; j < count; ++j) {
                e[j] = x.at(row, first + j) - (f[j] * std_dev[j] + mean[j]);
            }
        }
    }
    if (out.scores != nullptr) {
        const double* from = b.scores.get() + at * k;
        std::copy(from, from + rows * k, out.scores + r0 * k);
    }
}

void fill_nan(const MonitorOutput& out, std::size_t rows, std::size_t n, std::size_t k) {
    for (double* values : {out.t2, out.q, out.phi}) {
        if (values != nullptr) {
            std::fill(values, values + rows, kNaN);
        }
    }
    if (out.residuals != nullptr) {
        const std::size_t count = out.residual_count != 0 ? out.residual_count : n;
        std::fill(out.residuals, out.residuals + rows * count, kNaN);
    }
    if (out.scores != nullptr) {
        std::fill(out.scores, out.scores + rows * k, kNaN);
    }
    if (out.missing != nullptr) {
        std::fill(out.missing, out.missing + rows, std::uint32_t{0});
    }
    if (out.patterns != nullptr) {
        std::fill(out.patterns, out.patterns + rows, std::uint64_t{0});
    }
}

}  // namespace

MonitorOutput MonitorOutput::from_row(std::size_t rows, std::size_t n, std::size_t k) const {
    MonitorOutput shifted = *this;
    const std::size_t count = residual_count != 0 ? residual_count : n;
    for (double** values : {&shifted.t2, &shifted.q, &shifted.phi}) {
        if (*values != nullptr) {
            *values += rows;
        }
    }
    if (shifted.residuals != nullptr) {
        shifted.residuals += rows * count;
    }
    if (shifted.scores != nullptr) {
        shifted.scores += rows * k;
    }
    if (shifted.missing != nullptr) {
        shifted.missing += rows;
    }
    if (shifted.patterns != nullptr) {
        shifted.patterns += rows;
    }
    return shifted;
}

void monitor(const MatrixView& samples, const MonitorModel& model, const Lapack& lapack,
             const MonitorOutput& out, StopRequest& stop, std::size_t first_row,
             const Completion* completion) {
    const std::size_t m = samples.rows;
    const std::size_t n = model.n;
    const std::size_t k = model.k;
    if (samples.cols != n || model.mean.size() != n || model.std_dev.size() != n ||
        model.loadings.size() != n * k || model.eigenvalues.size() != k ||
        out.residual_first + out.residual_count > n ||
        (completion != nullptr && completion->columns() != n)) {
        throw std::invalid_argument("the samples and the model do not fit together");
    }
    if (m == 0 || n == 0 || k == 0) {
        return;
    }
    const Standardization standardization{model.mean.data(), model.std_dev.data()};
    // Blocks of one size, counted from the first row of the run.
    const std::size_t block = block_rows(n);
    const std::size_t first_block = first_row / block;
    const std::size_t blocks = (first_row + m - 1) / block - first_block + 1;
    const std::size_t threads = pass_threads(m * n, blocks);
    // One BLAS thread for every product, also for a single worker: a product
    // split over the library's threads could add a row's terms in another order.
    const BlasThreads blas_threads(lapack, 1, stop);
    std::vector<std::unique_ptr<BlockBuffers>> buffers(threads);
    for_each_piece(blocks, threads, stop, [&](std::size_t piece, std::size_t worker) {
        if (!buffers[worker]) {
            buffers[worker].reset(new BlockBuffers(
                block, n, k, completion != nullptr ? completion->row_columns() : 0));
        }
        const BlockBuffers& b = *buffers[worker];
        const std::size_t start = (first_block + piece) * block;  // in the run
        const std::size_t begin = std::max(start, first_row);
        const std::size_t end = std::min(start + block, first_row + m);
        const std::size_t at = begin - start;
        const std::size_t rows = end - begin;
        if (rows < block) {
            std::fill(b.z.get(), b.z.get() + block * n, 0.0);
        }
        if (completion != nullptr) {
            completion->standardize(samples, begin - first_row, rows, standardization,
                                    b.z.get() + at * n, b.missing.get(), b.columns.get());
        } else {
            standardize_rows(samples, begin - first_row, rows, standardization, b.z.get() + at * n);
        }
        project_rows(lapack, model.loadings.data(), n, k, b.z.get(), block, b.scores.get(),
                     b.rebuilt.get());
        block_results(samples, model, begin - first_row, rows, at, b, out);
        if (completion != nullptr) {
            const Completion::Block rows_of_block{b.z.get() + at * n, b.scores.get() + at * k,
                                                  b.rebuilt.get() + at * n, b.missing.get(),
                                                  b.columns.get()};
            completion->complete_rows(samples, model, begin - first_row, rows, rows_of_block, out);
        }
    });
}

void monitor_lagged(const LaggedSamples& x, const MonitorModel& model, const Lapack& lapack,
                    const MonitorOutput& out, StopRequest& stop, const Completion* completion) {
    const std::size_t lags = x.lags;
    const std::size_t p = x.p;
    const std::size_t width = (lags + 1) * p;
    if (model.n != width || x.h != std::min(lags, x.seen) || (x.h != 0 && x.history == nullptr)) {
        throw std::invalid_argument("the lagged samples and the model do not fit together");
    }
    if (x.m == 0 || p == 0) {
        return;
    }
    // Instant seen + i has a row of its own when it has `lags` rows before
    // it; the augmented rows are counted from instant `lags`.
    const std::size_t none = std::min(x.m, lags - x.h);  // rows without statistics
    fill_nan(out, none, width, model.k);
    MatrixView rows;
    rows.layout = Layout::row_major;
    rows.cols = width;
    rows.leading = p;
    // Rows whose augmented row reaches back into the history: from a small
    // buffer of the history and the first samples.
    const std::size_t head = std::min(x.m, lags);
    if (head > none) {
        std::vector<double> buffer((x.h + head) * p);
        std::copy(x.history, x.history + x.h * p, buffer.begin());
        std::copy(x.samples, x.samples + head * p, buffer.data() + x.h * p);
        rows.data = buffer.data() + (x.h + none - lags) * p;
        rows.rows = head - none;
        monitor(rows, model, lapack, out.from_row(none, width, model.k), stop, x.seen + none - lags,
                completion);
    }
    // The rest, each augmented row a run of the samples read in place.
    if (x.m > lags) {
        rows.data = x.samples;
        rows.rows = x.m - lags;
        monitor(rows, model, lapack, out.from_row(lags, width, model.k), stop, x.seen, completion);
    }
}

void smooth(const MonitorOutput& out, std::size_t m, const MonitorModel& model, Smoothing& state) {
    const double lambda = state.lambda;
    const double keep = 1.0 - lambda;
    double t2 = state.t2;
    double q = state.q;
    for (std::size_t i = 0; i < m; ++i) {
        const double t2_now = out.t2[i];
        const double q_now = out.q[i];
        if (!std::isnan(t2_now)) {
            t2 = std::isnan(t2) ? t2_now : lambda * t2_now + keep * t2;
            out.t2[i] = t2;
        }
        if (!std::isnan(q_now)) {
            q = std::isnan(q) ? q_now : lambda * q_now + keep * q;
            out.q[i] = q;
        }
        if (out.phi != nullptr) {
            out.phi[i] = std::isnan(t2_now) || std::isnan(q_now)
                             ? kNaN
                             : out.q[i] / model.q_limit + out.t2[i] / model.t2_limit;
        }
    }
    state.t2 = t2;
    state.q = q;
}

void exponential_averages(double* values, std::size_t m, std::size_t c, double lambda,
                          double* state) {
    const double keep = 1.0 - lambda;
    for (std::size_t i = 0; i < m; ++i) {
        double* row = values + i * c;
        for (std::size_t j = 0; j < c; ++j) {
            const double now = row[j];
            if (std::isnan(now)) {
                continue;
            }
            const double average = std::isnan(state[j]) ? now : lambda * now + keep * state[j];
            state[j] = average;
            row[j] = average;
        }
    }
}

}  // namespace pca_core
