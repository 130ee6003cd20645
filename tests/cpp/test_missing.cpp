// Rows with missing points: the completed row against the conditional mean
// solved directly, full rows unchanged, rows independent of the rows
// monitored with them, the allowed share, and lagged rows.
#include <doctest/doctest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/matrix_view.hpp"
#include "core/missing.hpp"
#include "core/monitor.hpp"
#include "core/stop.hpp"
#include "lapack.hpp"

namespace {

using pca_core::Completion;
using pca_core::Layout;
using pca_core::MatrixView;
using pca_core::MonitorModel;
using pca_core::MonitorOutput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kPoints = 5;
constexpr std::size_t kComponents = 2;

// An orthonormal matrix: the Householder reflection I − 2·u·uᵀ / uᵀ·u,
// column-major.
std::vector<double> reflection(std::size_t n) {
    std::vector<double> u(n);
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        u[i] = 1.0 + 0.5 * static_cast<double>(i * i % 7);
        norm += u[i] * u[i];
    }
    std::vector<double> h(n * n);
    for (std::size_t c = 0; c < n; ++c) {
        for (std::size_t r = 0; r < n; ++r) {
            h[c * n + r] = (r == c ? 1.0 : 0.0) - 2.0 * u[r] * u[c] / norm;
        }
    }
    return h;
}

// The test's model: covariance S = V·diag(λ)·Vᵀ, its first two components
// retained, and the precision V·diag(1/λ)·Vᵀ.
struct Fixture {
    std::vector<double> eigen{3.0, 1.5, 0.4, 0.2, 0.1};
    std::vector<double> vectors = reflection(kPoints);
    MonitorModel model;
    std::vector<double> covariance, precision;

    Fixture() {
        const std::size_t n = kPoints;
        model.n = n;
        model.k = kComponents;
        model.mean = {1.0, -2.0, 0.5, 3.0, 0.0};
        model.std_dev = {2.0, 0.5, 1.0, 4.0, 1.5};
        model.loadings.assign(vectors.begin(), vectors.begin() + n * kComponents);
        model.eigenvalues.assign(eigen.begin(), eigen.begin() + kComponents);
        model.q_limit = 2.0;
        model.t2_limit = 9.0;
        covariance.assign(n * n, 0.0);
        precision.assign(n * n, 0.0);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < n; ++c) {
                for (std::size_t r = 0; r < n; ++r) {
                    const double product = vectors[i * n + r] * vectors[i * n + c];
                    covariance[c * n + r] += product * eigen[i];
                    precision[c * n + r] += product / eigen[i];
                }
            }
        }
    }
};

// Samples in engineering units, row-major, different in every row.
std::vector<double> samples(const MonitorModel& model, std::size_t m) {
    std::vector<double> x(m * model.n);
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < model.n; ++j) {
            const double z = std::sin(0.7 * static_cast<double>(i) + 1.3 * static_cast<double>(j));
            x[i * model.n + j] = model.mean[j] + model.std_dev[j] * 1.5 * z;
        }
    }
    return x;
}

MatrixView rows_of(const std::vector<double>& x, std::size_t n) {
    MatrixView view;
    view.data = x.data();
    view.rows = x.size() / n;
    view.cols = n;
    view.layout = Layout::row_major;
    return view;
}

struct Results {
    explicit Results(std::size_t m) : t2(m), q(m), phi(m), missing(m, 99), patterns(m, 99) {}
    std::vector<double> t2, q, phi;
    std::vector<std::uint32_t> missing;
    std::vector<std::uint64_t> patterns;

    MonitorOutput output() {
        MonitorOutput out;
        out.t2 = t2.data();
        out.q = q.data();
        out.phi = phi.data();
        out.missing = missing.data();
        out.patterns = patterns.data();
        return out;
    }
};

Results monitored(const std::vector<double>& x, const MonitorModel& model,
                  const Completion* completion, std::size_t first_row = 0) {
    Results results(x.size() / model.n);
    pca_core::StopRequest stop;
    pca_core::monitor(rows_of(x, model.n), model, core_tests::full_lapack(), results.output(), stop,
                      first_row, completion);
    return results;
}

// The T² and Q of a standardized row z whose points `missing` are replaced
// by S_mo·S_oo⁻¹·z_o, solved by Gaussian elimination on S_oo.
std::pair<double, double> conditional_mean_statistics(const Fixture& f, std::vector<double> z,
                                                      const std::vector<std::size_t>& missing) {
    const std::size_t n = kPoints;
    std::vector<std::size_t> observed;
    for (std::size_t j = 0; j < n; ++j) {
        bool gone = false;
        for (std::size_t m : missing) {
            gone = gone || m == j;
        }
        if (!gone) {
            observed.push_back(j);
        }
    }
    const std::size_t o = observed.size();
    // a = S_oo, b = z_o; solve a·y = b, then z_m = S_mo·y.
    std::vector<double> a(o * o), y(o);
    for (std::size_t r = 0; r < o; ++r) {
        y[r] = z[observed[r]];
        for (std::size_t c = 0; c < o; ++c) {
            a[r * o + c] = f.covariance[observed[c] * n + observed[r]];
        }
    }
    for (std::size_t p = 0; p < o; ++p) {
        for (std::size_t r = p + 1; r < o; ++r) {
            const double factor = a[r * o + p] / a[p * o + p];
            for (std::size_t c = p; c < o; ++c) {
                a[r * o + c] -= factor * a[p * o + c];
            }
            y[r] -= factor * y[p];
        }
    }
    for (std::size_t p = o; p-- > 0;) {
        for (std::size_t c = p + 1; c < o; ++c) {
            y[p] -= a[p * o + c] * y[c];
        }
        y[p] /= a[p * o + p];
    }
    for (std::size_t m : missing) {
        z[m] = 0.0;
        for (std::size_t r = 0; r < o; ++r) {
            z[m] += f.covariance[observed[r] * n + m] * y[r];
        }
    }
    double t2 = 0.0;
    std::vector<double> fitted(n, 0.0);
    for (std::size_t l = 0; l < kComponents; ++l) {
        double t = 0.0;
        for (std::size_t j = 0; j < n; ++j) {
            t += f.model.loadings[l * n + j] * z[j];
        }
        t2 += t * t / f.model.eigenvalues[l];
        for (std::size_t j = 0; j < n; ++j) {
            fitted[j] += f.model.loadings[l * n + j] * t;
        }
    }
    double q = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        q += (z[j] - fitted[j]) * (z[j] - fitted[j]);
    }
    return {t2, q};
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST_CASE("a row with missing points gets the statistics of its conditional-mean completion") {
    const Fixture f;
    const Completion completion(f.model, f.precision, 0.5);
    CHECK(completion.most_missing() == 2);
    const std::vector<std::vector<std::size_t>> patterns{{0}, {4}, {1, 3}, {0, 2}};
    std::vector<double> x = samples(f.model, 4 * patterns.size());
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        for (std::size_t j : patterns[p]) {
            x[(4 * p + 1) * kPoints + j] =
                j % 2 == 0 ? kNaN : std::numeric_limits<double>::infinity();
        }
    }
    const Results results = monitored(x, f.model, &completion);
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        CAPTURE(p);
        const std::size_t row = 4 * p + 1;
        std::vector<double> z(kPoints);
        for (std::size_t j = 0; j < kPoints; ++j) {
            z[j] = (x[row * kPoints + j] - f.model.mean[j]) / f.model.std_dev[j];
        }
        const auto expected = conditional_mean_statistics(f, z, patterns[p]);
        CHECK(results.missing[row] == patterns[p].size());
        CHECK(results.t2[row] == doctest::Approx(expected.first).epsilon(1e-10));
        CHECK(results.q[row] == doctest::Approx(expected.second).epsilon(1e-10));
        CHECK(results.phi[row] ==
              doctest::Approx(expected.second / 2.0 + expected.first / 9.0).epsilon(1e-10));
    }
}

TEST_CASE("full rows keep their results, and a row's results do not depend on its neighbours") {
    const Fixture f;
    const Completion completion(f.model, f.precision, 0.5);
    const std::size_t m = 300;  // several blocks of 64 rows or more
    std::vector<double> full = samples(f.model, m);
    std::vector<double> x = full;
    for (std::size_t i = 0; i < m; i += 7) {
        x[i * kPoints + i % kPoints] = kNaN;
    }
    const Results plain = monitored(full, f.model, nullptr);
    const Results whole = monitored(x, f.model, &completion);
    for (std::size_t i = 0; i < m; ++i) {
        CAPTURE(i);
        CHECK(whole.missing[i] == (i % 7 == 0 ? 1u : 0u));
        if (i % 7 != 0) {
            CHECK(same_bits(whole.t2[i], plain.t2[i]));
            CHECK(same_bits(whole.q[i], plain.q[i]));
        } else {
            CHECK(std::isfinite(whole.t2[i]));
        }
    }
    // The same rows in pieces of other sizes, each monitored at its place in the run.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{97}}) {
        CAPTURE(piece);
        for (std::size_t first = 0; first < m; first += piece) {
            const std::size_t rows = std::min(piece, m - first);
            const std::vector<double> part(
                x.begin() + static_cast<std::ptrdiff_t>(first * kPoints),
                x.begin() + static_cast<std::ptrdiff_t>((first + rows) * kPoints));
            const Results pieces = monitored(part, f.model, &completion, first);
            for (std::size_t i = 0; i < rows; ++i) {
                CHECK(same_bits(pieces.t2[i], whole.t2[first + i]));
                CHECK(same_bits(pieces.q[i], whole.q[first + i]));
                CHECK(pieces.missing[i] == whole.missing[first + i]);
            }
        }
    }
}

TEST_CASE("a row beyond the allowed share of missing points has no statistics") {
    const Fixture f;
    struct Case {
        double share;
        std::size_t missing;
        bool statistics;
    };
    const Case cases[] = {{0.0, 1, false}, {0.2, 1, true},  {0.2, 2, false},
                          {0.4, 2, true},  {0.99, 4, true}, {0.99, 5, false}};
    for (const Case& c : cases) {
        CAPTURE(c.share);
        CAPTURE(c.missing);
        const Completion completion(f.model, f.precision, c.share);
        std::vector<double> x = samples(f.model, 1);
        for (std::size_t j = 0; j < c.missing; ++j) {
            x[j] = kNaN;
        }
        const Results results = monitored(x, f.model, &completion);
        CHECK(results.missing[0] == c.missing);
        CHECK(std::isfinite(results.t2[0]) == c.statistics);
        CHECK(std::isfinite(results.q[0]) == c.statistics);
    }
    for (const double share : {-0.1, 1.0, kNaN}) {
        CHECK_THROWS_AS(Completion(f.model, f.precision, share), std::invalid_argument);
    }
    CHECK_THROWS_AS(Completion(f.model, std::vector<double>(4, 1.0), 0.5), std::invalid_argument);
}

TEST_CASE("a finite row that overflows keeps its own results") {
    const Fixture f;
    const Completion completion(f.model, f.precision, 0.5);
    std::vector<double> x = samples(f.model, 2);
    x[kPoints + 2] = 1e300;
    const Results results = monitored(x, f.model, &completion);
    CHECK(results.missing[1] == 0);
    CHECK(std::isinf(results.q[1]));
}

TEST_CASE("a missing sample is a missing point of every lagged row that takes it") {
    // A model of 1 lag over 2 points read as rows [x(t-1), x(t)]; its
    // statistics equal those of the static model on the augmented rows.
    Fixture f;
    const std::size_t p = 2;
    const std::size_t lags = 1;
    MonitorModel model = f.model;
    model.n = 4;
    model.mean.resize(4);
    model.std_dev.resize(4);
    model.loadings.clear();
    for (std::size_t l = 0; l < kComponents; ++l) {
        for (std::size_t j = 0; j < 4; ++j) {
            model.loadings.push_back(f.vectors[l * kPoints + j]);
        }
    }
    std::vector<double> precision(16);
    for (std::size_t c = 0; c < 4; ++c) {
        for (std::size_t r = 0; r < 4; ++r) {
            precision[c * 4 + r] = f.precision[c * kPoints + r];
        }
    }
    const Completion completion(model, precision, 0.5);
    const std::size_t m = 12;
    std::vector<double> x(m * p);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = std::cos(0.9 * static_cast<double>(i));
    }
    x[5 * p + 1] = kNaN;  // instant 5, point 1
    std::vector<double> augmented;
    for (std::size_t t = lags; t < m; ++t) {
        augmented.insert(augmented.end(), x.begin() + static_cast<std::ptrdiff_t>((t - lags) * p),
                         x.begin() + static_cast<std::ptrdiff_t>((t + 1) * p));
    }
    const Results expected = monitored(augmented, model, &completion, 0);
    Results lagged(m);
    pca_core::LaggedSamples rows;
    rows.samples = x.data();
    rows.m = m;
    rows.p = p;
    rows.lags = lags;
    pca_core::StopRequest stop;
    pca_core::monitor_lagged(rows, model, core_tests::full_lapack(), lagged.output(), stop,
                             &completion);
    CHECK(std::isnan(lagged.t2[0]));
    CHECK(lagged.missing[0] == 0);
    for (std::size_t t = lags; t < m; ++t) {
        CAPTURE(t);
        CHECK(lagged.missing[t] == (t == 5 || t == 6 ? 1u : 0u));
        CHECK(same_bits(lagged.t2[t], expected.t2[t - lags]));
        CHECK(same_bits(lagged.q[t], expected.q[t - lags]));
        CHECK(std::isfinite(lagged.q[t]));
    }
}

TEST_CASE("rows that miss the same columns share a pattern, full rows and rows beyond have none") {
    const Fixture f;
    const Completion completion(f.model, f.precision, 0.5);
    // Each row's missing columns; 3 of 5 is beyond the share.
    const std::vector<std::vector<std::size_t>> missing{{},     {1},       {1},    {3},    {1, 3},
                                                        {3, 1}, {0, 2, 4}, {0, 2}, {2, 0}, {}};
    std::vector<double> x = samples(f.model, missing.size());
    for (std::size_t i = 0; i < missing.size(); ++i) {
        for (std::size_t j : missing[i]) {
            x[i * kPoints + j] = kNaN;
        }
    }
    const Results r = monitored(x, f.model, &completion);
    CHECK(r.patterns[0] == 0);
    CHECK(r.patterns[9] == 0);
    CHECK(r.patterns[6] == 0);  // beyond the share: no statistics, no pattern
    CHECK(r.patterns[1] == r.patterns[2]);
    CHECK(r.patterns[4] == r.patterns[5]);
    CHECK(r.patterns[7] == r.patterns[8]);
    const std::uint64_t distinct[] = {r.patterns[1], r.patterns[3], r.patterns[4], r.patterns[7]};
    for (std::size_t a = 0; a < 4; ++a) {
        CHECK(distinct[a] != 0);
        for (std::size_t b = a + 1; b < 4; ++b) {
            CHECK(distinct[a] != distinct[b]);
        }
    }
}

TEST_CASE("exponential averages skip NaN and carry their state across pieces") {
    // Two columns, the second starting late; averaged at once and in pieces.
    const std::vector<double> values{1.0, kNaN, 3.0, kNaN, kNaN, 2.0, 5.0, 4.0, 7.0, kNaN};
    std::vector<double> whole = values;
    double state[2] = {kNaN, kNaN};
    pca_core::exponential_averages(whole.data(), 5, 2, 0.25, state);
    CHECK(whole[0] == 1.0);
    CHECK(whole[2] == 0.25 * 3.0 + 0.75 * 1.0);
    CHECK(std::isnan(whole[1]));
    CHECK(std::isnan(whole[4]));
    CHECK(whole[5] == 2.0);  // the second column's first value starts its average
    CHECK(whole[6] == 0.25 * 5.0 + 0.75 * whole[2]);
    CHECK(std::isnan(whole[9]));
    CHECK(same_bits(state[1], whole[7]));
    std::vector<double> pieces = values;
    double carried[2] = {kNaN, kNaN};
    pca_core::exponential_averages(pieces.data(), 2, 2, 0.25, carried);
    pca_core::exponential_averages(pieces.data() + 4, 3, 2, 0.25, carried);
    for (std::size_t i = 0; i < values.size(); ++i) {
        CAPTURE(i);
        CHECK(same_bits(pieces[i], whole[i]));
    }
}
