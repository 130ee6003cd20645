// pcatrain._native: the monitoring statistics of the companion package, on
// the numerical core that PCA_Train trains with. The samples are read in
// place; the statistics run with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/missing.hpp"
#include "core/monitor.hpp"
#include "native/canonical.hpp"
#include "native/chunks.hpp"
#include "native/rows.hpp"
#include "py/arrays.hpp"
#include "py/interrupt.hpp"
#include "py/py.hpp"
#include "py/scipy_capi.hpp"

namespace pca_train {
namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// The samples of a monitoring call, in place where their rows or their
// columns are contiguous, else as a row-major copy.
class Samples {
  public:
    Samples(py::handle object, std::size_t n)
        : matrix_(DoubleMatrix::read(object, DoubleMatrix::Layouts::rows_or_columns,
                                     "the samples must be a two-dimensional array")) {
        if (matrix_.cols() != n) {
            throw py::value_error("the samples have " + std::to_string(matrix_.cols()) +
                                  " columns and the model " + std::to_string(n) + " points");
        }
        view_ = matrix_.view(matrix_.rows_adjacent() ? pca_core::Layout::row_major
                                                     : pca_core::Layout::column_major);
    }

    const pca_core::MatrixView& view() const { return view_; }

  private:
    DoubleMatrix matrix_;  // keeps the samples alive while the core reads them
    pca_core::MatrixView view_;
};

class Statistics {
  public:
    Statistics(const Array& mean, const Array& std_dev, const Array& loadings,
               const Array& eigenvalues, double q_limit, double t2_limit, std::size_t lags,
               std::optional<double> smoothing, std::optional<Array> covariance,
               double most_missing, double ridge)
        : lags_(lags), smoothing_(smoothing) {
        if (loadings.ndim() != 2 || loadings.shape(1) < 1) {
            throw py::value_error("the loadings must be an n×k array");
        }
        const auto n = static_cast<std::size_t>(loadings.shape(0));
        const auto k = static_cast<std::size_t>(loadings.shape(1));
        if (n == 0 || n % (lags + 1) != 0) {
            throw py::value_error("a model of " + std::to_string(n) + " columns has no " +
                                  std::to_string(lags) + " lags");
        }
        if (smoothing && !(*smoothing > 0.0 && *smoothing <= 1.0)) {
            throw py::value_error("the smoothing must lie in (0, 1]");
        }
        p_ = n / (lags + 1);
        model_.n = n;
        model_.k = k;
        const std::vector<double> means = vector_of(mean, n, "mean must hold one value per point");
        const std::vector<double> spreads =
            vector_of(std_dev, n, "std must hold one value per point");
        model_.mean.resize(n);
        model_.std_dev.resize(n);
        model_.eigenvalues = vector_of(eigenvalues, k, "eigenvalues must hold one value per point");
        model_.loadings.resize(n * k);
        // The record's columns run lag 0 first; a row of samples read in
        // place runs the oldest lag first: column l·p + j of the record is
        // column (lags − l)·p + j here.
        for (std::size_t c = 0; c < n; ++c) {
            const std::size_t v = (lags - c / p_) * p_ + c % p_;
            model_.mean[v] = means[c];
            model_.std_dev[v] = spreads[c];
            for (std::size_t l = 0; l < k; ++l) {
                model_.loadings[l * n + v] = loadings.data()[c * k + l];
            }
        }
        model_.q_limit = q_limit;
        model_.t2_limit = t2_limit;
        if (covariance) {
            const Array& cov = *covariance;
            if (cov.ndim() != 2 || cov.shape(0) != static_cast<py::ssize_t>(n) ||
                cov.shape(1) != static_cast<py::ssize_t>(n)) {
                throw py::value_error("the covariance must be an n×n array of the model's columns");
            }
            // In the order the rows are read, as the loadings above.
            std::vector<double> ordered(n * n);
            for (std::size_t r = 0; r < n; ++r) {
                const std::size_t vr = (lags - r / p_) * p_ + r % p_;
                for (std::size_t c = 0; c < n; ++c) {
                    const std::size_t vc = (lags - c / p_) * p_ + c % p_;
                    ordered[vc * n + vr] = cov.data()[r * n + c];
                }
            }
            const NativeLibraries& native = native_libraries();
            // The eigensolver may wait for the library's thread count, which
            // another call holds while it needs the GIL to poll for signals;
            // it reads only the plain data above.
            py::gil_scoped_release released;
            completion_.reset(new pca_core::Completion(
                model_, pca_core::completion_precision(ordered, n, ridge, native.lapack),
                most_missing));
        }
    }

    // (t2, q, phi) of a run of samples from its start.
    py::tuple statistics(py::handle object) const {
        py::tuple result = advance(object, py::none(), 0, py::none());
        return py::make_tuple(result[0], result[1], result[2]);
    }

    // (t2, q, phi, (t2, q) averages) of the samples that follow `seen` rows
    // of a run, the last min(lags, seen) of them in `history`, with the
    // smoothing's averages so far.
    py::tuple advance(py::handle object, py::handle history, std::size_t seen,
                      py::handle smoothed) const {
        py::tuple result = advance_counted(object, history, seen, smoothed);
        return py::make_tuple(result[0], result[1], result[2], result[3]);
    }

    // advance's results and each row's count of missing points (of its
    // lag-augmented row), all 0 without a completion.
    py::tuple advance_counted(py::handle object, py::handle history, std::size_t seen,
                              py::handle smoothed) const {
        py::tuple result = advance_missing(object, history, seen, smoothed);
        return py::make_tuple(result[0], result[1], result[2], result[3], result[4]);
    }

    // advance_counted's results and each row's identity of the columns it
    // misses (0 for a full row and a row beyond the allowed share).
    py::tuple advance_missing(py::handle object, py::handle history, std::size_t seen,
                              py::handle smoothed) const {
        pca_core::Smoothing state;
        if (smoothing_) {
            state.lambda = *smoothing_;
            if (!smoothed.is_none()) {
                const auto averages = smoothed.cast<std::pair<double, double>>();
                state.t2 = averages.first;
                state.q = averages.second;
            }
        }
        Input input(*this, object, history, seen);
        const auto m = static_cast<py::ssize_t>(input.rows());
        py::array_t<double> t2(m), q(m), phi(m);
        py::array_t<std::uint32_t> missing(m);
        py::array_t<std::uint64_t> patterns(m);
        pca_core::MonitorOutput out;
        out.t2 = t2.mutable_data();
        out.q = q.mutable_data();
        out.phi = phi.mutable_data();
        if (completion_) {
            out.missing = missing.mutable_data();
            out.patterns = patterns.mutable_data();
        } else {
            std::fill(missing.mutable_data(), missing.mutable_data() + m, std::uint32_t{0});
            std::fill(patterns.mutable_data(), patterns.mutable_data() + m, std::uint64_t{0});
        }
        run(input, out, smoothing_ ? &state : nullptr);
        py::object averages = py::none();
        if (smoothing_) {
            averages = py::make_tuple(state.t2, state.q);
        }
        return py::make_tuple(t2, q, phi, averages, missing, patterns);
    }

    py::array_t<double> residuals(py::handle object, py::handle history, std::size_t seen) const {
        Input input(*this, object, history, seen);
        const auto m = static_cast<py::ssize_t>(input.rows());
        py::array_t<double> residuals({m, static_cast<py::ssize_t>(p_)});
        pca_core::MonitorOutput out;
        out.residuals = residuals.mutable_data();
        // The lag-0 columns, last in the order the rows are read.
        out.residual_first = lags_ * p_;
        out.residual_count = p_;
        run(input, out, nullptr);
        return residuals;
    }

    py::array_t<double> scores(py::handle object, py::handle history, std::size_t seen) const {
        Input input(*this, object, history, seen);
        const auto m = static_cast<py::ssize_t>(input.rows());
        py::array_t<double> scores({m, static_cast<py::ssize_t>(model_.k)});
        pca_core::MonitorOutput out;
        out.scores = scores.mutable_data();
        run(input, out, nullptr);
        return scores;
    }

    std::size_t points() const { return p_; }
    std::size_t columns() const { return model_.n; }
    std::size_t components() const { return model_.k; }
    std::size_t lags() const { return lags_; }
    std::optional<double> smoothing() const { return smoothing_; }
    std::optional<std::size_t> most_missing() const {
        if (!completion_) {
            return std::nullopt;
        }
        return completion_->most_missing();
    }

  private:
    // The samples of one call as the core reads them, kept alive with it.
    class Input {
      public:
        Input(const Statistics& statistics, py::handle object, py::handle history,
              std::size_t seen) {
            const std::size_t p = statistics.p_;
            lagged_.p = p;
            lagged_.seen = seen;
            lagged_.lags = statistics.lags_;
            if (statistics.lags_ == 0) {
                if (!history.is_none() && py::len(history) != 0) {
                    throw py::value_error("a model without lags takes no history");
                }
                plain_.reset(new Samples(object, p));
                return;
            }
            rows_ = packed_rows(object, p, "the samples");
            lagged_.samples = rows_.view(pca_core::Layout::row_major).data;
            lagged_.m = rows_.rows();
            if (!history.is_none()) {
                history_ = packed_rows(history, p, "the history rows");
                lagged_.history = history_.view(pca_core::Layout::row_major).data;
                lagged_.h = history_.rows();
            }
            if (lagged_.h != std::min(statistics.lags_, seen)) {
                throw py::value_error("a model of " + std::to_string(statistics.lags_) +
                                      " lags after " + std::to_string(seen) +
                                      " rows needs the last " +
                                      std::to_string(std::min(statistics.lags_, seen)) +
                                      " of them, not " + std::to_string(lagged_.h));
            }
        }

        std::size_t rows() const { return plain_ ? plain_->view().rows : lagged_.m; }

        // Reads only the arrays this object keeps alive.
        void monitor(const pca_core::MonitorModel& model, const pca_core::Lapack& lapack,
                     const pca_core::MonitorOutput& out, pca_core::StopRequest& stop,
                     const pca_core::Completion* completion) const {
            if (plain_) {
                pca_core::monitor(plain_->view(), model, lapack, out, stop, lagged_.seen,
                                  completion);
            } else {
                pca_core::monitor_lagged(lagged_, model, lapack, out, stop, completion);
            }
        }

      private:
        std::unique_ptr<Samples> plain_;
        DoubleMatrix rows_;
        DoubleMatrix history_;
        pca_core::LaggedSamples lagged_;
    };

    void run(const Input& input, const pca_core::MonitorOutput& out,
             pca_core::Smoothing* smoothing) const {
        const NativeLibraries& native = native_libraries();
        const std::size_t m = input.rows();
        // The core reads the samples (kept alive by `input`) and the model,
        // and writes only into the output arrays allocated by the caller: no
        // host object is touched while the GIL is released.
        SignalPoll signals;
        signals.without_gil([&](pca_core::StopRequest& stop) {
            input.monitor(model_, native.lapack, out, stop, completion_.get());
            if (smoothing != nullptr) {
                pca_core::smooth(out, m, model_, *smoothing);
            }
        });
    }

    pca_core::MonitorModel model_;
    // Gives rows with missing points statistics; null: such rows have NaN.
    std::shared_ptr<const pca_core::Completion> completion_;
    std::size_t p_ = 0;
    std::size_t lags_ = 0;
    std::optional<double> smoothing_;
};

py::tuple exponential_averages(const Array& values, double smoothing, const Array& state) {
    if (values.ndim() != 2) {
        throw py::value_error("the values must be an m×c array");
    }
    if (!(smoothing > 0.0 && smoothing <= 1.0)) {
        throw py::value_error("the smoothing must lie in (0, 1]");
    }
    const auto m = static_cast<std::size_t>(values.shape(0));
    const auto c = static_cast<std::size_t>(values.shape(1));
    if (state.ndim() != 1 || static_cast<std::size_t>(state.shape(0)) != c) {
        throw py::value_error("the state must hold one average per column");
    }
    py::array_t<double> averaged({static_cast<py::ssize_t>(m), static_cast<py::ssize_t>(c)});
    py::array_t<double> carried(static_cast<py::ssize_t>(c));
    std::copy(values.data(), values.data() + m * c, averaged.mutable_data());
    std::copy(state.data(), state.data() + c, carried.mutable_data());
    pca_core::exponential_averages(averaged.mutable_data(), m, c, smoothing,
                                   carried.mutable_data());
    return py::make_tuple(averaged, carried);
}

}  // namespace
}  // namespace pca_train

PYBIND11_MODULE(_native, module) {
    using pca_train::Statistics;
    module.doc() =
        "Monitoring statistics of the pcatrain package, on the numerical core of PCA_Train.";
    py::class_<Statistics>(module, "Statistics",
                           "The statistics of samples under a model: mean and std per column, "
                           "loadings n×k and eigenvalues as the record gives them (the columns "
                           "lag 0 first for a model of `lags` lags), the 99% Q and T2 limits "
                           "that weigh the combined index (NaN where there are none), and the "
                           "smoothing λ of the statistics (None: not smoothed). With the "
                           "covariance of the standardized samples (the record's COV, n×n), a "
                           "row with at most `most_missing` (a share in [0, 1)) of its columns "
                           "not finite numbers gets the statistics of the row completed by "
                           "the conditional mean of its missing points under that covariance, "
                           "its eigenvalues raised to at least `ridge`; without, such a row "
                           "has NaN statistics.")
        .def(py::init<const pca_train::Array&, const pca_train::Array&, const pca_train::Array&,
                      const pca_train::Array&, double, double, std::size_t, std::optional<double>,
                      std::optional<pca_train::Array>, double, double>(),
             py::arg("mean"), py::arg("std"), py::arg("loadings"), py::arg("eigenvalues"),
             py::arg("q_limit"), py::arg("t2_limit"), py::arg("lags") = 0,
             py::arg("smoothing") = py::none(), py::kw_only(), py::arg("covariance") = py::none(),
             py::arg("most_missing") = 0.0, py::arg("ridge") = 1e-3)
        .def("statistics", &Statistics::statistics, py::arg("samples"),
             "(t2, q, phi) of an m×p block of samples from the start of a run, one value per "
             "row (smoothed where the model smooths; NaN for the first `lags` rows).")
        .def("advance", &Statistics::advance, py::arg("samples"), py::arg("history") = py::none(),
             py::arg("seen") = 0, py::arg("smoothed") = py::none(),
             "(t2, q, phi, averages) of the samples that follow `seen` rows of a run: `history` "
             "holds the last min(lags, seen) of those rows, `smoothed` the (t2, q) averages so "
             "far (None or NaN: none yet), and `averages` those after the samples (None without "
             "smoothing). Every row's values are those of the whole run at once.")
        .def("advance_counted", &Statistics::advance_counted, py::arg("samples"),
             py::arg("history") = py::none(), py::arg("seen") = 0, py::arg("smoothed") = py::none(),
             "advance's (t2, q, phi, averages) and `missing`, each row's number of missing "
             "columns (of its lag-augmented row; 0 for the first `lags` rows of a run, and for "
             "every row without a covariance).")
        .def("advance_missing", &Statistics::advance_missing, py::arg("samples"),
             py::arg("history") = py::none(), py::arg("seen") = 0, py::arg("smoothed") = py::none(),
             "advance_counted's (t2, q, phi, averages, missing) and `patterns`, each row's "
             "identity of the set of columns it misses: equal for rows that miss the same "
             "columns, almost never for rows of other sets, and 0 for a full row, the first "
             "`lags` rows of a run and a row beyond the allowed share.")
        .def("residuals", &Statistics::residuals, py::arg("samples"),
             py::arg("history") = py::none(), py::arg("seen") = 0,
             "The m×p residuals in engineering units of the points at lag 0: sample minus "
             "reconstruction.")
        .def("scores", &Statistics::scores, py::arg("samples"), py::arg("history") = py::none(),
             py::arg("seen") = 0, "The m×k scores of the standardized (lag-augmented) rows.")
        .def_property_readonly("points", &Statistics::points)
        .def_property_readonly("columns", &Statistics::columns)
        .def_property_readonly("components", &Statistics::components)
        .def_property_readonly("lags", &Statistics::lags)
        .def_property_readonly("smoothing", &Statistics::smoothing)
        .def_property_readonly("most_missing", &Statistics::most_missing,
                               "The most missing columns a row may have and get statistics "
                               "(None without a covariance).");
    module.def("exponential_averages", &pca_train::exponential_averages, py::arg("values"),
               py::arg("smoothing"), py::arg("state"),
               "(averages, state): the exponentially weighted moving averages "
               "s = λ·x + (1 − λ)·s of each column of the m×c `values`, started at the "
               "column's first value that is not NaN, with `state` the c averages so far "
               "(NaN: none yet); a NaN value leaves its average unchanged and stays NaN. "
               "The same averages whichever pieces the rows arrive in.");
    pca_train::bind_chunks(module);
    pca_train::bind_canonical(module);
}
