#include "column_stats.hpp"

#include <cmath>

namespace pca_core {

double vector_sum(const double* values, std::size_t count) {
    return 0.0 + pairwise_sum([values](std::size_t i) { return values[i]; }, 0, count);
}

void column_mean_std(const MatrixView& x, std::size_t mean_chunk, std::vector<double>& mean,
                     std::vector<double>& std_dev) {
    const auto m = static_cast<double>(x.rows);
    column_sums(x, [](double v, std::size_t) { return v; }, mean, mean_chunk);
    for (double& value : mean) {
        value /= m;
    }
    column_sums(
        x,
        [&mean](double v, std::size_t j) {
            const double deviation = v - mean[j];
            return deviation * deviation;
        },
        std_dev);
    for (double& value : std_dev) {
        value = std::sqrt(value / m);
    }
}

}  // namespace pca_core
