#include "record_writer.hpp"

#include <algorithm>
#include <vector>

#include "number_text.hpp"
#include "parallel.hpp"

namespace pca_core {
namespace {

// Writing a number costs about as much as this many elements of a pass over
// the samples, for the choice of threads.
constexpr std::size_t kTextCost = 16;

// Room for one 3-decimal number and its separator, most of them shorter.
constexpr std::size_t kCharactersPerNumber = 8;

class RecordText {
  public:
    explicit RecordText(std::size_t reserve) { out_.reserve(reserve); }

    void key(const char* name) {
        out_ += first_ ? "\"" : ", \"";
        first_ = false;
        out_ += name;
        out_ += "\": ";
    }

    void number(double value, int decimals) { append_rounded(out_, value, decimals); }

    // A flat list of `count` values v[offset + i * stride].
    void list(const double* v, std::size_t count, std::size_t stride = 1, int decimals = 3) {
        out_ += '[';
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0) {
                out_ += ", ";
            }
            number(v[i * stride], decimals);
        }
        out_ += ']';
    }

    void list(const std::vector<double>& v) { list(v.data(), v.size()); }

    void one_row(const std::vector<double>& v) {
        out_ += '[';
        list(v);
        out_ += ']';
    }

    // rows × cols values of a column-major matrix with leading dimension ld,
    // written row by row; a large matrix is written in row ranges by several
    // threads and joined in order.
    void rows_of_column_major(const double* v, std::size_t rows, std::size_t cols, std::size_t ld) {
        out_ += '[';
        const std::size_t threads = pass_threads(rows * cols * kTextCost, rows / 16);
        if (threads == 1) {
            // A small matrix goes straight into the record, without a part
            // of its own to grow and copy.
            write_rows(v, 0, rows, cols, ld);
        } else {
            std::vector<std::string> parts(threads);
            const std::size_t step = (rows + threads - 1) / threads;
            run_workers(threads, [&](std::size_t worker) {
                const std::size_t first = std::min(rows, worker * step);
                const std::size_t last = std::min(rows, first + step);
                RecordText part(kCharactersPerNumber * (last - first) * cols);
                part.write_rows(v, first, last, cols, ld);
                parts[worker] = std::move(part.out_);
            });
            for (const std::string& part : parts) {
                out_ += part;
            }
        }
        out_ += ']';
    }

    void raw(const std::string& text) { out_ += text; }

    std::string finish() && { return std::move(out_); }

  private:
    // Rows first … last - 1 of a column-major matrix, each a list, separated
    // as in the whole matrix.
    void write_rows(const double* v, std::size_t first, std::size_t last, std::size_t cols,
                    std::size_t ld) {
        for (std::size_t i = first; i < last; ++i) {
            if (i != 0) {
                out_ += ", ";
            }
            list(v + i, cols, ld);
        }
    }

    std::string out_;
    bool first_ = true;
};

}  // namespace

std::string write_record(const RecordInput& in) {
    const ColumnStatistics& c = *in.columns;
    const Decomposition& d = *in.decomposition;
    const ResidualBands& s = *in.bands;
    const ControlLimits& l = *in.limits;
    const std::size_t n = d.n;
    const std::size_t k = in.choice.k;
    RecordText r(64 * (2 * n * n + n * k + 24 * n) + 1024);
    r.raw("{\"Model_info\": {");
    r.key("Train_X_min");
    in.min_text.empty() ? r.list(c.min) : r.raw(in.min_text);
    r.key("Train_X_max");
    in.max_text.empty() ? r.list(c.max) : r.raw(in.max_text);
    r.key("Train_X_std");
    r.list(*in.std_dev);
    r.key("Train_X_mean");
    r.list(c.mean);
    r.key("Train_X_bais_max");
    r.one_row(s.bias_max);
    r.key("Train_X_bais_min");
    r.one_row(s.bias_min);
    r.key("Train_X_bais_mean");
    r.one_row(s.bias_mean);
    r.key("QCUL_95");
    r.number(l.q95, 10);
    r.key("QCUL_99");
    r.number(l.q99, 10);
    r.key("QCUL_95_line");
    r.list(l.q95_line);
    r.key("QCUL_99_line");
    r.list(l.q99_line);
    r.key("T2CUL_95");
    r.number(l.t95, 3);
    r.key("T2CUL_99");
    r.number(l.t99, 3);
    r.key("T2CUL_95_line");
    r.list(l.t95_line);
    r.key("T2CUL_99_line");
    r.list(l.t99_line);
    r.key("Kesi_95");
    r.number(l.kesi95, 3);
    r.key("Kesi_99");
    r.number(l.kesi99, 3);
    r.key("Kesi_95_line");
    r.list(l.kesi95_line);
    r.key("Kesi_99_line");
    r.list(l.kesi99_line);
    r.key("COV");
    r.rows_of_column_major(d.cov.data(), n, n, n);
    r.key("K");
    r.raw(std::to_string(k));
    r.key("R");
    // With no component at all the running sum is still its starting
    // integer 0, written without a decimal point.
    k == 0 ? r.raw("0") : r.number(in.choice.per, 3);
    r.key("featValue");
    r.list(d.eigenvalues);
    r.key("featVec");
    r.rows_of_column_major(d.eigenvectors.data(), n, n, n);
    r.key("selectVec");
    r.rows_of_column_major(d.eigenvectors.data(), n, k, n);
    r.raw("}, \"Model_type\": \"PCA\"}");
    return std::move(r).finish();
}

}  // namespace pca_core
