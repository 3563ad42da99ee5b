/*
 * Builds the exposition text by appending to one string that Take hands over at the end. Sample
 * and Histogram format their numbers and leave the layout of a line to Line, which also escapes
 * the label values. Family has to be called before the samples it describes, because the text
 * keeps the order of the calls.
 */
#include "metrics/exposition.h"

#include <fmt/core.h>

#include <cmath>
#include <limits>

namespace qv::metrics {

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Double quotes stay as they are, since a HELP text is not written between quotes.
std::string EscapeHelp(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double value) {
  // NaN and the infinities must be gone before the cast below, which is undefined for values
  // outside int64_t. After that 3.0 gives "3" and 0.25 gives "0.25".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Whole numbers a double holds exactly are written as integers, as counters read best.
  if (value == std::trunc(value) && std::fabs(value) < 0x1p53) {
    return fmt::format("{}", static_cast<int64_t>(value));
  }
  return fmt::format("{}", value);
}

void Exposition::Family(std::string_view name, std::string_view type, std::string_view help) {
  text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, EscapeHelp(help), name, type);
}

void Exposition::Sample(std::string_view name, std::span<const Label> labels, double value) {
  Line(name, labels, FormatValue(value));
}

// Formats the integer directly, so counts above 2^53 keep every digit.
void Exposition::Sample(std::string_view name, std::span<const Label> labels, uint64_t value) {
  Line(name, labels, fmt::format("{}", value));
}

void Exposition::Histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds, std::span<const uint64_t> counts,
                           double sum) {
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t seen = 0;
  // Runs one step past the bounds for "+Inf". With bounds {0.1, 1} and counts {2, 0, 3} the
  // buckets read 2, 2 and 5, and _count repeats the 5. Missing counts add nothing.
  for (size_t i = 0; i <= bounds.size(); ++i) {
    if (i < counts.size()) seen += counts[i];
    // Label holds only views, so the text needs a variable that lives until Line has returned.
    const std::string le = FormatValue(i < bounds.size() ? bounds[i]
                                                         : std::numeric_limits<double>::infinity());
    const Label extra{"le", le};
    Line(bucket, labels, fmt::format("{}", seen), &extra);
  }
  Line(std::string(name) + "_sum", labels, FormatValue(sum));
  Line(std::string(name) + "_count", labels, fmt::format("{}", seen));
}

void Exposition::Line(std::string_view name, std::span<const Label> labels,
                      std::string_view value, const Label* extra) {
  text_ += name;
  if (!labels.empty() || extra != nullptr) {
    text_ += '{';
    bool first = true;
    auto add = [&](const Label& label) {
      if (!first) text_ += ',';
      first = false;
      text_ += fmt::format("{}=\"{}\"", label.first, EscapeLabelValue(label.second));
    };
    for (const Label& label : labels) add(label);
    if (extra != nullptr) add(*extra);
    text_ += '}';
  }
  text_ += ' ';
  text_ += value;
  text_ += '\n';
}

}  // namespace qv::metrics
