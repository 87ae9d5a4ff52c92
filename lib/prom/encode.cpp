/*
 * Writes metric families in the four exposition formats and renders single values and samples as
 * text. Encode picks a writer by format, and each writer appends to the caller's string. The text
 * format is assembled by hand here, while the protobuf forms rely on the library's serializer and
 * printer. Both number styles end in appendFloat, but their wrappers, appendTextValue and
 * appendProtoDouble, treat NaN, infinities and zero differently.
 */
#include "lib/prom/encode.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include "lib/base/quote.h"

namespace vantrel::prom {
namespace {

namespace pb = io::prometheus::client;

// Expects a finite value; both callers deal with NaN and infinities first. It takes the digits
// from the scientific form and, for middling exponents, places the decimal point itself.
void appendFloat(std::string& out, double value) {
  char buf[64];
  // Without a precision argument, to_chars gives the fewest digits that read back to the same
  // double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) {
    // Cannot happen for a finite double in 64 bytes; never write a torn number.
    out += "NaN";
    return;
  }
  std::string_view sci(buf, end - buf);
  std::size_t e = sci.find('e');
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  bool expNeg = expText.front() == '-';
  // from_chars rejects a leading '+', so the sign is skipped here and applied by hand: "+06" gives
  // 6, "-05" gives -5.
  std::from_chars(expText.data() + 1, expText.data() + expText.size(), exp);
  if (expNeg) exp = -exp;
  // The plain form covers exponents -4 to 5: 0.0001 stays "0.0001", while 0.00001 becomes "1e-05"
  // and 1000000 becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    // The %e layout already matches: d.ddde±XX with at least two exponent digits.
    out.append(sci);
    return;
  }
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // For 123.45 the mantissa is 1.2345 and exp is 2, so digits is "12345", point is 3 and the last
  // branch below writes "123.45".
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  // 0.0015 has digits "15" and point -2: "0.", two zeros, then "15". At the other end, 120000 has
  // digits "12" and point 6, so four zeros follow the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, point);
    out += '.';
    out.append(digits, point);
  }
}

// Text format 0.0.4 values: zero is "0" whatever its sign.
void appendTextValue(std::string& out, double value) {
  // The order of the tests matters: the range check further down must precede the cast to int32,
  // which is undefined for a double that does not fit. There -42.0 is written as "-42", while 2.5
  // differs from its truncated value and goes to appendFloat.
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else if (value == 0) {
    out += '0';
  } else if (value > -1e6 && value < 1e6 && value == static_cast<double>(static_cast<std::int32_t>(value))) {
    // Whole numbers below a million, the usual counts: the shortest form is
    // their digits, as appendFloat would write them.
    char buf[16];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int32_t>(value));
    out.append(buf, end);
  } else {
    appendFloat(out, value);
  }
}

void appendEscaped(std::string& out, std::string_view text, bool quotes) {
  // Text before the first special character is copied in one piece. When there is none, plain is
  // npos and substr returns the whole text.
  const std::size_t plain = text.find_first_of(quotes ? std::string_view("\\\n\"") : std::string_view("\\\n"));
  out.append(text.substr(0, plain));
  if (plain == std::string_view::npos) return;
  for (char c : text.substr(plain)) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '"':
        // Help text is escaped with quotes false, so there a '"' falls through and is kept as it
        // is.
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default: out += c;
    }
  }
}

std::string_view typeName(pb::MetricType type) {
  switch (type) {
    case pb::COUNTER: return "counter";
    case pb::GAUGE: return "gauge";
    case pb::SUMMARY: return "summary";
    case pb::HISTOGRAM: return "histogram";
    default: return "untyped";
  }
}

// The family's type decides which member is read, not which member the metric has set; an unset
// one reads as 0.
double sampleValue(const MetricFamily& family, const pb::Metric& metric) {
  switch (family.type()) {
    case pb::COUNTER: return metric.counter().value();
    case pb::GAUGE: return metric.gauge().value();
    default: return metric.untyped().value();
  }
}

// Writes one HELP and one TYPE line, then a line for each sample, such as name{a="x",b="y"} 3. A
// sample without labels gets no braces.
void appendText(std::string& out, const MetricFamily& family) {
  const std::string& name = family.name();
  out += "# HELP ";
  out += name;
  out += ' ';
  appendEscaped(out, family.help(), false);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += typeName(family.type());
  out += '\n';
  for (const pb::Metric& metric : family.metric()) {
    out += name;
    if (metric.label_size() > 0) {
      out += '{';
      for (int i = 0; i < metric.label_size(); ++i) {
        if (i > 0) out += ',';
        out += metric.label(i).name();
        out += "=\"";
        appendEscaped(out, metric.label(i).value(), true);
        out += '"';
      }
      out += '}';
    }
    out += ' ';
    appendTextValue(out, sampleValue(family, metric));
    // Presence is tested rather than the value, so an explicit timestamp of 0 is written.
    if (metric.has_timestamp_ms()) {
      out += ' ';
      out += std::to_string(metric.timestamp_ms());
    }
    out += '\n';
  }
}

void appendDelimited(std::string& out, const MetricFamily& family) {
  std::size_t size = family.ByteSizeLong();
  // Varint length prefix: seven bits per byte, lowest first, with the high bit set while more
  // bytes follow. A size of 300 becomes 0xAC 0x02.
  while (size >= 0x80) {
    out += static_cast<char>((size & 0x7F) | 0x80);
    size >>= 7;
  }
  out += static_cast<char>(size);
  family.AppendToString(&out);
}

void appendProtoText(std::string& out, const MetricFamily& family, bool oneLine) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(oneLine);
  // PrintToString replaces its target's content, so it gets a string of its own and the families
  // already in out survive.
  std::string text;
  printer.PrintToString(family, &text);
  if (oneLine) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
  }
  out += text;
  out += '\n';
}

// Strings as the compact text form quotes them: controls, the two specials
// and bytes that are not UTF-8 escaped, C1 controls as \u00XX, the rest kept.
void appendProtoString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t n = DecodeUtf8(text, i, cp);
    // A byte that does not decode is taken alone, which keeps the loop moving: 0xFF comes out as
    // \xff.
    if (n == 0) {
      cp = static_cast<unsigned char>(text[i]);
      n = 1;
    } else if (n > 1 && cp > 0x9F) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (n > 1) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
        } else if (cp < 0x20 || cp >= 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
        } else {
          out += static_cast<char>(cp);
        }
    }
    i += n;
  }
  out += '"';
}

// Zero has no case of its own, so negative zero comes out as "-0", unlike in the text format.
void appendProtoDouble(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
  } else if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
  } else {
    appendFloat(out, value);
  }
}

}  // namespace

std::string FormatFloat(double value) {
  std::string out;
  appendTextValue(out, value);
  return out;
}

std::string CompactText(const pb::Metric& metric) {
  std::string out;
  // Opens a block that the caller must close with '}'. The space depends on out being non-empty,
  // so the text never starts with one.
  auto field = [&](std::string_view name) {
    if (!out.empty()) out += ' ';
    out += name;
    out += ":{";
  };
  for (const pb::LabelPair& label : metric.label()) {
    field("label");
    out += "name:";
    appendProtoString(out, label.name());
    out += " value:";
    appendProtoString(out, label.value());
    out += '}';
  }
  // A member that is present but has no value set prints as empty braces, for example gauge:{}.
  auto value = [&](std::string_view name, bool has, double v) {
    field(name);
    if (has) {
      out += "value:";
      appendProtoDouble(out, v);
    }
    out += '}';
  };
  if (metric.has_gauge()) value("gauge", metric.gauge().has_value(), metric.gauge().value());
  if (metric.has_counter()) value("counter", metric.counter().has_value(), metric.counter().value());
  if (metric.has_untyped()) value("untyped", metric.untyped().has_value(), metric.untyped().value());
  if (metric.has_timestamp_ms()) {
    if (!out.empty()) out += ' ';
    out += "timestamp_ms:";
    out += std::to_string(metric.timestamp_ms());
  }
  return out;
}

void Encode(std::string& out, const MetricFamily& family, Format format) {
  // Returning here also keeps the HELP and TYPE lines of an empty family out of the text.
  if (family.metric_size() == 0) return;
  switch (format) {
    case Format::Text: appendText(out, family); break;
    case Format::ProtoDelimited: appendDelimited(out, family); break;
    case Format::ProtoText: appendProtoText(out, family, false); break;
    case Format::ProtoCompact: appendProtoText(out, family, true); break;
  }
}

}  // namespace vantrel::prom
