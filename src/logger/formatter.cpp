#include "src/logger/formatter.h"

#include <ctime>

#include <fmt/format.h>

namespace vantrel::logger {
namespace {

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view with) {
  std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), with);
}

// Splits t into local broken-down time and nanoseconds, flooring before the epoch.
std::string strftimeText(Time t, const std::string& layout) {
  long frac = 0;
  std::tm tm = LocalParts(t, frac);
  std::string out(64 + layout.size() * 4, '\0');
  std::size_t n = std::strftime(out.data(), out.size(), layout.c_str(), &tm);
  out.resize(n);
  return out;
}

// Text of the field kinds the file shows; nullopt for those it leaves out.
std::optional<std::string> fieldText(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(const std::string& s) const { return s; }
    std::optional<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    std::optional<std::string> operator()(Time t) const { return TimeText(t); }
    std::optional<std::string> operator()(const vantrel::Error&) const { return std::nullopt; }
    std::optional<std::string> operator()(double) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string Rfc3339Nano(Time t) {
  long frac = 0;
  std::tm tm = LocalParts(t, frac);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += FractionText(frac);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return out;
}

std::expected<std::string, Error> Formatter::Format(const Entry& entry) {
  std::string out = LogFormat.empty() ? std::string(kDefaultLogFormat) : LogFormat;
  replaceFirst(out, "%time%", TimestampFormat.empty() ? Rfc3339Nano(entry.When) : strftimeText(entry.When, TimestampFormat));
  replaceFirst(out, "%message%", entry.Message);
  std::string_view word = LevelWord(entry.Lvl);
  replaceFirst(out, "%levelname%", upper(word.empty() ? "unknown" : word));
  if (entry.From) {
    replaceFirst(out, "%lineno%", fmt::format("{}", entry.From->Line));
    replaceFirst(out, "%filename%", entry.From->File);
  } else {
    replaceFirst(out, "[%filename%:%lineno%]", "");
  }
  for (const Field& field : entry.Data) {
    std::optional<std::string> text = fieldText(field.Val);
    if (!text) continue;
    replaceFirst(out, "%extends%", fmt::format("{}={} %extends%", field.Key, *text));
  }
  replaceFirst(out, "%extends%", "");
  return out;
}

}  // namespace vantrel::logger
