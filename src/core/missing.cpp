#include "missing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "decomposition.hpp"

namespace pca_core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Σ a[j]·b[j] in four interleaved partial sums, added pairwise at the end: an
// order fixed by n alone, whose sums do not wait on each other.
inline double dot(const double* __restrict a, const double* __restrict b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        s0 += a[j] * b[j];
        s1 += a[j + 1] * b[j + 1];
        s2 += a[j + 2] * b[j + 2];
        s3 += a[j + 3] * b[j + 3];
    }
    for (; j < n; ++j) {
        s0 += a[j] * b[j];
    }
    return (s0 + s1) + (s2 + s3);
}

// In place: y = A⁻¹·y for the c×c symmetric positive definite matrix `a`
// (row-major, its lower triangle read and overwritten), by A = L·D·Lᵀ. The
// elimination runs pivot by pivot over the rows below (right-looking), so
// each pivot waits on one reciprocal and the updates of the one before; false
// when a pivot is not positive (`a` is not positive definite).
bool solve_definite(double* a, std::size_t c, double* y, double* inverse) {
    for (std::size_t p = 0; p < c; ++p) {
        const double pivot = a[p * c + p];
        if (!(pivot > 0.0)) {
            return false;
        }
        const double reciprocal = 1.0 / pivot;
        inverse[p] = reciprocal;
        const double yp = y[p];
        // The rows from the last up, so the rows above still hold their
        // column p when a row below reads it.
        for (std::size_t i = c; i-- > p + 1;) {
            double* row = a + i * c;
            const double factor = row[p] * reciprocal;
            y[i] -= factor * yp;
            for (std::size_t j = p + 1; j <= i; ++j) {
                row[j] -= factor * a[j * c + p];
            }
            row[p] = factor;  // L's entry
        }
    }
    for (std::size_t p = c; p-- > 0;) {
        double value = y[p] * inverse[p];
        for (std::size_t i = p + 1; i < c; ++i) {
            value -= a[i * c + p] * y[i];
        }
        y[p] = value;
    }
    return true;
}

// Row i of x as contiguous values: in place for row-major samples, else
// gathered into `buffer` (n values).
const double* row_values(const MatrixView& x, std::size_t i, double* buffer) {
    if (x.layout == Layout::row_major) {
        return x.data + i * x.stride();
    }
    for (std::size_t j = 0; j < x.cols; ++j) {
        buffer[j] = x.at(i, j);
    }
    return buffer;
}

// A worker's buffers for the rows of one block.
struct RowBuffers {
    RowBuffers(std::size_t n, std::size_t k, std::size_t most)
        : scores(k),
          delta(k),
          through(k),
          u(k),
          mean(most),
          factor(most * most),
          inverse(most),
          gathered(n) {}
    std::vector<double> scores, delta, through, u;
    std::vector<double> mean, factor, inverse, gathered;
};

// The identity of a set of missing columns (their indices in increasing
// order): FNV-1a over the indices, then the finalizer of splitmix64, never 0.
std::uint64_t pattern_identity(const std::uint32_t* columns, std::size_t count) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::size_t a = 0; a < count; ++a) {
        h = (h ^ static_cast<std::uint64_t>(columns[a] + 1)) * 0x100000001b3ULL;
    }
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return h == 0 ? 1 : h;
}

void row_without_statistics(const MonitorModel& model, std::size_t row, const MonitorOutput& out) {
    for (double* values : {out.t2, out.q, out.phi}) {
        if (values != nullptr) {
            values[row] = kNaN;
        }
    }
    if (out.residuals != nullptr) {
        const std::size_t count = out.residual_count != 0 ? out.residual_count : model.n;
        std::fill(out.residuals + row * count, out.residuals + (row + 1) * count, kNaN);
    }
    if (out.scores != nullptr) {
        std::fill(out.scores + row * model.k, out.scores + (row + 1) * model.k, kNaN);
    }
}

}  // namespace

std::vector<double> completion_precision(const std::vector<double>& covariance, std::size_t n,
                                         double ridge, const Lapack& lapack) {
    if (!(ridge > 0.0 && std::isfinite(ridge))) {
        throw std::invalid_argument("the ridge of the covariance must be a positive number");
    }
    if (covariance.size() != n * n) {
        throw std::invalid_argument("the covariance must be an n×n matrix of the model's points");
    }
    for (const double value : covariance) {
        if (!std::isfinite(value)) {
            throw std::invalid_argument("the covariance holds values that are not finite");
        }
    }
    std::vector<double> precision(n * n, 0.0);
    if (n == 1) {
        precision[0] = 1.0 / (std::max(covariance[0], 0.0) + ridge);
    }
    if (n < 2) {
        return precision;
    }
    StopRequest never;
    const Decomposition d = decompose(covariance, n, lapack, never);
    // W = Σ_i v_i·v_iᵀ / (max(λ_i, 0) + ridge), added component by component.
    for (std::size_t i = 0; i < n; ++i) {
        const double weight = 1.0 / (std::max(d.eigenvalues[i], 0.0) + ridge);
        const double* v = d.eigenvectors.data() + i * n;
        for (std::size_t c = 0; c < n; ++c) {
            const double scaled = weight * v[c];
            double* column = precision.data() + c * n;
            for (std::size_t r = 0; r < n; ++r) {
                column[r] += v[r] * scaled;
            }
        }
    }
    // Symmetric to the last bit, whichever triangle a row reads.
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t r = c + 1; r < n; ++r) {
            precision[c * n + r] = precision[r * n + c];
        }
    }
    return precision;
}

Completion::Completion(const MonitorModel& model, std::vector<double> precision,
                       double most_missing)
    : n_(model.n), precision_(std::move(precision)) {
    const std::size_t n = n_;
    if (!(most_missing >= 0.0 && most_missing < 1.0)) {
        throw std::invalid_argument("the share of missing points must lie in [0, 1)");
    }
    if (precision_.size() != n * n) {
        throw std::invalid_argument("the precision must be an n×n matrix of the model's points");
    }
    // The largest whole number of points within the share (a share that is
    // a whole number of points in decimal, such as 0.1 of 50, counts it).
    const double allowed = most_missing * static_cast<double>(n);
    most_ = static_cast<std::size_t>(std::floor(allowed * (1.0 + 1e-12)));
    most_ = std::min(most_, n == 0 ? 0 : n - 1);
    const std::size_t k = model.k;
    gram_.assign(k * k, 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t l = 0; l < k; ++l) {
            gram_[a * k + l] = dot(model.loadings.data() + a * n, model.loadings.data() + l * n, n);
        }
    }
}

void Completion::standardize(const MatrixView& x, std::size_t r0, std::size_t rows,
                             const Standardization& s, double* z, std::uint32_t* missing,
                             std::uint32_t* columns) const {
    standardize_rows(x, r0, rows, s, z);
    const std::size_t n = x.cols;
    const std::size_t width = row_columns();
    std::vector<double> gathered;      // a row of column-major samples
    std::vector<std::uint32_t> found;  // the missing columns of a row, and room for one more
    for (std::size_t i = 0; i < rows; ++i) {
        double* __restrict row = z + i * n;
        // Σ z·0 is 0 for a row of finite values and NaN otherwise; eight
        // partial sums let it run across the row at once.
        double partial[8] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        std::size_t j = 0;
        for (; j + 8 <= n; j += 8) {
            for (std::size_t lane = 0; lane < 8; ++lane) {
                partial[lane] += row[j + lane] * 0.0;
            }
        }
        for (; j < n; ++j) {
            partial[0] += row[j] * 0.0;
        }
        double sum = 0.0;
        for (const double value : partial) {
            sum += value;
        }
        std::uint32_t count = 0;
        if (!(sum == 0.0)) {
            // A sample that is not a finite number is missing; a finite one
            // whose standardized value overflows is not.
            // Without branches: the missing points fall at random.
            gathered.resize(n);
            found.resize(n + 1);
            const double* __restrict samples = row_values(x, r0 + i, gathered.data());
            std::uint32_t* __restrict listed = found.data();
            for (j = 0; j < n; ++j) {
                const bool gone = !std::isfinite(samples[j]);
                row[j] = gone ? 0.0 : row[j];
                listed[count] = static_cast<std::uint32_t>(j);
                count += gone ? 1u : 0u;
            }
            std::copy(listed, listed + std::min<std::size_t>(count, width), columns + i * width);
        }
        missing[i] = count;
    }
}

void Completion::complete_rows(const MatrixView& x, const MonitorModel& model, std::size_t r0,
                               std::size_t rows, const Block& block,
                               const MonitorOutput& out) const {
    const std::size_t n = n_;
    const std::size_t k = model.k;
    const double* __restrict mean = model.mean.data();
    const double* __restrict std_dev = model.std_dev.data();
    const double* __restrict loadings = model.loadings.data();
    const double* __restrict eigenvalues = model.eigenvalues.data();
    const double* __restrict precision = precision_.data();
    std::unique_ptr<RowBuffers> buffers;
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t row = r0 + i;
        const std::size_t c = block.missing[i];
        if (out.missing != nullptr) {
            out.missing[row] = static_cast<std::uint32_t>(c);
        }
        if (out.patterns != nullptr) {
            out.patterns[row] = 0;
        }
        if (c == 0) {
            continue;  // a full row: the block's results stand
        }
        if (c > most_) {
            row_without_statistics(model, row, out);
            continue;
        }
        if (!buffers) {
            buffers.reset(new RowBuffers(n, k, most_));
        }
        RowBuffers& b = *buffers;
        // z₀: the row as the block standardized it, its missing points 0.
        const double* __restrict z = block.z + i * n;
        const std::uint32_t* __restrict missing = block.columns + i * row_columns();
        // The conditional mean of the missing points: W_mm·y = W_mo·z_o,
        // z_m = −y (the missing points of z₀ are 0 in the product).
        double* __restrict y = b.mean.data();
        double* __restrict factor = b.factor.data();
        for (std::size_t a = 0; a < c; ++a) {
            const double* __restrict w = precision + missing[a] * n;
            y[a] = dot(w, z, n);
            for (std::size_t e = 0; e <= a; ++e) {
                factor[a * c + e] = w[missing[e]];
            }
        }
        if (!solve_definite(factor, c, y, b.inverse.data())) {
            row_without_statistics(model, row, out);
            continue;
        }
        if (out.patterns != nullptr) {
            out.patterns[row] = pattern_identity(missing, c);
        }
        for (std::size_t a = 0; a < c; ++a) {
            y[a] = -y[a];
        }
        // The scores of the completed row, t = t₀ + δ with δ = P_mᵀ·z_m.
        double* __restrict t = b.scores.data();
        double* __restrict delta = b.delta.data();
        const double* __restrict t0 = block.scores + i * k;
        double t2 = 0.0;
        for (std::size_t l = 0; l < k; ++l) {
            const double* __restrict p = loadings + l * n;
            double d = 0.0;
            for (std::size_t a = 0; a < c; ++a) {
                d += p[missing[a]] * y[a];
            }
            delta[l] = d;
            t[l] = t0[l] + d;
            t2 += t[l] * t[l] / eigenvalues[l];
        }
        // Q = ‖r₀ + E_m·z_m − P·δ‖² with r₀ = z₀ − P·t₀ the block's residual:
        // ‖r₀‖² + ‖z_m‖² − 2·z_mᵀ·P_m·δ + δᵀ·G·δ + 2·(r₀_mᵀ·z_m − (Pᵀ·r₀)ᵀ·δ),
        // G = PᵀP and Pᵀ·r₀ = t₀ − G·t₀, so no term takes more than the
        // missing points and the components. ‖r₀‖² is the Q the block wrote
        // for the row, and r₀ is −f₀ at the missing points, where z₀ is 0.
        const double* __restrict f0 = block.rebuilt + i * n;
        double base = 0.0;
        if (out.q != nullptr) {
            base = out.q[row];
        } else {
            for (std::size_t j = 0; j < n; ++j) {
                const double e = z[j] - f0[j];
                base += e * e;
            }
        }
        double q = base + dot(y, y, c);
        double cross = 0.0;
        for (std::size_t a = 0; a < c; ++a) {
            const std::size_t j = missing[a];
            double along = 0.0;
            for (std::size_t l = 0; l < k; ++l) {
                along += loadings[l * n + j] * delta[l];
            }
            cross -= y[a] * (f0[j] + along);
        }
        // δᵀ·G·δ − 2·δᵀ·(t₀ − G·t₀) = δᵀ·G·(δ + 2·t₀) − 2·δᵀ·t₀.
        double* __restrict through = b.through.data();
        double* __restrict u = b.u.data();
        for (std::size_t l = 0; l < k; ++l) {
            through[l] = delta[l] + 2.0 * t0[l];
            u[l] = 0.0;
        }
        const double* __restrict gram = gram_.data();
        for (std::size_t l = 0; l < k; ++l) {
            const double* __restrict g = gram + l * k;  // G is symmetric: column l
            const double weight = through[l];
            for (std::size_t a = 0; a < k; ++a) {
                u[a] += g[a] * weight;
            }
        }
        q += dot(delta, u, k) - 2.0 * dot(delta, t0, k) + 2.0 * cross;
        if (out.t2 != nullptr) {
            out.t2[row] = t2;
        }
        if (out.q != nullptr) {
            out.q[row] = q;
        }
        if (out.phi != nullptr) {
            out.phi[row] = q / model.q_limit + t2 / model.t2_limit;
        }
        if (out.residuals != nullptr) {
            // Residuals of the points that report, sample minus P·t; a
            // missing point has none.
            const std::size_t first = out.residual_first;
            const std::size_t count = out.residual_count != 0 ? out.residual_count : n;
            double* __restrict e = out.residuals + row * count;
            const double* __restrict samples = row_values(x, row, b.gathered.data());
            for (std::size_t j = 0; j < count; ++j) {
                const std::size_t column = first + j;
                const double value = samples[column];
                double fitted = f0[column];
                for (std::size_t l = 0; l < k; ++l) {
                    fitted += loadings[l * n + column] * delta[l];
                }
                e[j] =
                    std::isfinite(value) ? value - (fitted * std_dev[column] + mean[column]) : kNaN;
            }
        }
        if (out.scores != nullptr) {
            std::copy(t, t + k, out.scores + row * k);
        }
    }
}

}  // namespace pca_core
