#include "packed_products.hpp"

#include <cstdlib>
#include <string>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PCA_CORE_AVX_PRODUCTS 1
#endif

namespace pca_core {
namespace {

constexpr std::size_t kHalf = kPackedWidth / 2;
static_assert(kPackedWidth == 8, "the vector products hold a group in two vectors of four");

void portable_products(const double* __restrict a, const double* __restrict b, std::size_t rows,
                       double* __restrict out) {
    double sum[kHalf][kPackedWidth];
    for (std::size_t v = 0; v < kHalf; ++v) {
        for (std::size_t u = 0; u < kPackedWidth; ++u) {
            sum[v][u] = out[v * kPackedWidth + u];
        }
    }
    for (std::size_t i = 0; i < rows; ++i) {
        const double* __restrict ai = a + i * kPackedWidth;
        const double* __restrict bi = b + i * kPackedWidth;
        for (std::size_t v = 0; v < kHalf; ++v) {
            for (std::size_t u = 0; u < kPackedWidth; ++u) {
                sum[v][u] += ai[u] * bi[v];
            }
        }
    }
    for (std::size_t v = 0; v < kHalf; ++v) {
        for (std::size_t u = 0; u < kPackedWidth; ++u) {
            out[v * kPackedWidth + u] = sum[v][u];
        }
    }
}

#ifdef PCA_CORE_AVX_PRODUCTS
// The same sums four at a time, each vector lane summing one entry in the
// portable loop's order; STEP(sum, x, y) adds x·y to sum, by a multiplication
// and an addition or by one fused multiply-add. (A macro: the body must be
// compiled for each function's own instruction set.)
#define PCA_CORE_VECTOR_PRODUCTS(STEP)                \
    __m256d s00 = _mm256_loadu_pd(out);               \
    __m256d s01 = _mm256_loadu_pd(out + 4);           \
    __m256d s10 = _mm256_loadu_pd(out + 8);           \
    __m256d s11 = _mm256_loadu_pd(out + 12);          \
    __m256d s20 = _mm256_loadu_pd(out + 16);          \
    __m256d s21 = _mm256_loadu_pd(out + 20);          \
    __m256d s30 = _mm256_loadu_pd(out + 24);          \
    __m256d s31 = _mm256_loadu_pd(out + 28);          \
    for (std::size_t i = 0; i < rows; ++i) {          \
        const double* ai = a + i * kPackedWidth;      \
        const double* bi = b + i * kPackedWidth;      \
        const __m256d low = _mm256_loadu_pd(ai);      \
        const __m256d high = _mm256_loadu_pd(ai + 4); \
        __m256d column = _mm256_broadcast_sd(bi);     \
        s00 = STEP(s00, low, column);                 \
        s01 = STEP(s01, high, column);                \
        column = _mm256_broadcast_sd(bi + 1);         \
        s10 = STEP(s10, low, column);                 \
        s11 = STEP(s11, high, column);                \
        column = _mm256_broadcast_sd(bi + 2);         \
        s20 = STEP(s20, low, column);                 \
        s21 = STEP(s21, high, column);                \
        column = _mm256_broadcast_sd(bi + 3);         \
        s30 = STEP(s30, low, column);                 \
        s31 = STEP(s31, high, column);                \
    }                                                 \
    _mm256_storeu_pd(out, s00);                       \
    _mm256_storeu_pd(out + 4, s01);                   \
    _mm256_storeu_pd(out + 8, s10);                   \
    _mm256_storeu_pd(out + 12, s11);                  \
    _mm256_storeu_pd(out + 16, s20);                  \
    _mm256_storeu_pd(out + 20, s21);                  \
    _mm256_storeu_pd(out + 24, s30);                  \
    _mm256_storeu_pd(out + 28, s31)

#define PCA_CORE_MULTIPLY_ADD(sum, x, y) _mm256_add_pd(sum, _mm256_mul_pd(x, y))
#define PCA_CORE_FUSED(sum, x, y) _mm256_fmadd_pd(x, y, sum)

__attribute__((target("avx"))) void avx_products(const double* __restrict a,
                                                 const double* __restrict b, std::size_t rows,
                                                 double* __restrict out) {
    PCA_CORE_VECTOR_PRODUCTS(PCA_CORE_MULTIPLY_ADD);
}

__attribute__((target("avx2,fma"))) void fma_products(const double* __restrict a,
                                                      const double* __restrict b, std::size_t rows,
                                                      double* __restrict out) {
    PCA_CORE_VECTOR_PRODUCTS(PCA_CORE_FUSED);
}
#endif

using Products = void (*)(const double*, const double*, std::size_t, double*);

// The kernel for this processor: fused multiply-adds where it has them, else
// AVX, else the portable loop. PCA_TRAIN_PRODUCTS=avx or =portable asks for a
// plainer kernel (to compare the kernels on one machine); a kernel the
// processor lacks is never chosen.
Products chosen_products() {
    const char* asked = std::getenv("PCA_TRAIN_PRODUCTS");
    const std::string wanted = asked == nullptr ? "" : asked;
    if (wanted == "portable") {
        return portable_products;
    }
#ifdef PCA_CORE_AVX_PRODUCTS
    __builtin_cpu_init();
    if (wanted != "avx" && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        return fma_products;
    }
    if (__builtin_cpu_supports("avx")) {
        return avx_products;
    }
#endif
    return portable_products;
}

}  // namespace

void add_packed_products(const double* a, const double* b, std::size_t rows, double* out) {
    static const Products products = chosen_products();
    products(a, b, rows, out);
}

}  // namespace pca_core
