// The Prometheus text exposition format (version 0.0.4), written family by family: a
// "# HELP" and a "# TYPE" line, then the family's samples, one a line, with their labels
// escaped. The writer checks nothing it is given: names and label names are the panel's
// own constants; only label values come from outside and are escaped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qv::metrics {

// What a scraper is told the answer is.
inline constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// One label: its name and its (unescaped) value.
using Label = std::pair<std::string_view, std::string_view>;

// A label value as the format writes it between double quotes: backslash, double quote
// and line feed become \\, \" and \n.
std::string EscapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed become \\ and \n.
std::string EscapeHelp(std::string_view text);
// A sample value: integers without a fraction or exponent, "+Inf", "-Inf", "NaN", other
// numbers in their shortest exact form.
std::string FormatValue(double value);

class Exposition {
 public:
  // Starts a family: its HELP and TYPE ("counter", "gauge", "histogram") lines.
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line `name{labels} value`; the braces are left out without labels.
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::span<const Label> labels, uint64_t value);
  // The lines of one histogram series: `name`_bucket for every bound in `bounds` and
  // "+Inf", cumulative, then `name`_sum and `name`_count. `counts` holds the observations
  // per bucket, not cumulative, one more than `bounds` (the last one above every bound).
  void Histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const uint64_t> counts, double sum);

  // The text written so far; the writer is empty afterwards.
  std::string Take() { return std::move(text_); }

 private:
  void Line(std::string_view name, std::span<const Label> labels, std::string_view value,
            const Label* extra = nullptr);

  std::string text_;
};

}  // namespace qv::metrics
