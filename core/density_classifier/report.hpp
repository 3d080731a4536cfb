// The summary report of a fitted classifier and its text forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "density_classifier/classifier.hpp"

namespace zem {

// Item-weighted summary (each item contributes its own bucket's size).
struct DensityReport {
  uint64_t corpus_size = 0;
  uint64_t num_buckets = 0;
  float stage1_variance_explained = 0.0f;
  float mean_bucket_size = 0.0f;
  uint64_t median_bucket_size = 0;  // sorted per-item sizes [n / 2]
  uint64_t max_bucket_size = 0;
  float mean_centroid_similarity = 0.0f;
  float mean_isolation_score = 0.0f;
  float mean_stability_score = 0.0f;
};

// Snapshot of the classifier's fitted state (means summed in item order in
// float32; 0 for empty sequences).
DensityReport report(const DensityClassifier& classifier);

// `value` in fixed point with `digits` decimals, rounded on its exact binary
// value (as printf "%.*f" does).
std::string format_fixed(float value, int digits);

// The nine-line text form and the one-line repr of a report, and the repr of
// a fitted classifier.
std::string format_report(const DensityReport& r);
std::string format_report_repr(const DensityReport& r);
std::string format_fitted_classifier_repr(const DensityReport& r);

}  // namespace zem
