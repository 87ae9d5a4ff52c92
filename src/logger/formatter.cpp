#include "src/logger/formatter.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "lib/base/quote.h"

namespace vantrel::logger {
namespace {

// A time in the local zone: calendar parts and the nanoseconds within the
// second, floored before the epoch so the parts never go negative.
struct LocalTime {
  std::tm Parts{};
  long Nanos = 0;
};

LocalTime localTime(Time t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  LocalTime local;
  local.Nanos = static_cast<long>(ns % 1'000'000'000);
  if (local.Nanos < 0) {
    local.Nanos += 1'000'000'000;
    --secs;
  }
  localtime_r(&secs, &local.Parts);
  return local;
}

// "." and the nanoseconds without trailing zeros; empty for zero.
std::string fractionText(long nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format(".{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// "2006-01-02 15:04:05.999999999 -0700 MST": how both formats show a time field.
std::string timeText(Time t) {
  LocalTime local = localTime(t);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local.Parts);
  std::string out = date;
  out += fractionText(local.Nanos);
  long off = local.Parts.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60,
                     local.Parts.tm_zone ? local.Parts.tm_zone : "");
  return out;
}

// t in the local zone, laid out by a strftime layout; the fraction of the
// second is not shown.
std::string strftimeText(Time t, const std::string& layout) {
  LocalTime local = localTime(t);
  std::string out(64 + layout.size() * 4, '\0');
  std::size_t n = std::strftime(out.data(), out.size(), layout.c_str(), &local.Parts);
  out.resize(n);
  return out;
}

// Whether a code point breaks or rewrites a line on its reader's terminal:
// the C0 controls, DEL, the C1 controls and the Unicode line and paragraph
// separators.
bool controlPoint(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

// The text with its control characters escaped, so it stays on one line and
// cannot forge another: \n, \r and \t by name, other controls below 0x80 as
// \xHH (NUL is \x00, ESC \x1b, DEL \x7f), the others as \uHHHH, and bytes
// that are not UTF-8 as \xHH. Everything else, a backslash included, is
// written as it is.
std::string escapeControls(std::string_view text) {
  bool plain = std::none_of(text.begin(), text.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c >= 0x7F;
  });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t n = DecodeUtf8(text, i, cp);
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (!controlPoint(cp)) {
      out.append(text.substr(i, n));
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

// The message for the file: escaped, except one final line end, which the
// line keeps (such a message is followed by an empty line).
std::string fileMessage(std::string_view message) {
  bool lineEnd = !message.empty() && message.back() == '\n';
  if (lineEnd) message.remove_suffix(1);
  std::string out = escapeControls(message);
  if (lineEnd) out += '\n';
  return out;
}

// Console text of a value: text unchanged, integers in decimal, an error as
// its message, a time as timeText.
std::string valueText(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Time t) const { return timeText(t); }
    std::string operator()(const vantrel::Error& e) const { return e.Message; }
    std::string operator()(double v) const { return fmt::format("{}", v); }
  };
  return std::visit(Visitor{}, value);
}

// Whether a value would read as more than one value in the file: it holds
// "=", a quote or a backslash, a character that gets escaped, two blanks in
// a row (which end the fields), or ends in a blank (which makes two with
// the blank after it). Any other value is written bare, as it always was.
bool needsFileQuoting(std::string_view text) {
  if (text.find_first_of("=\"\\") != std::string_view::npos) return true;
  if (text.find("  ") != std::string_view::npos || text.ends_with(' ')) return true;
  bool printableAscii = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (printableAscii) return false;
  std::string body;
  AppendQuotedBody(body, text);
  return body != text;
}

std::string fileValue(std::string text) {
  return needsFileQuoting(text) ? Quote(text) : std::move(text);
}

// File text of the field kinds the file shows; nullopt for those it leaves out.
std::optional<std::string> fieldText(const Value& value) {
  struct Visitor {
    std::optional<std::string> operator()(const std::string& s) const { return fileValue(s); }
    std::optional<std::string> operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::optional<std::string> operator()(bool v) const { return v ? "true" : "false"; }
    std::optional<std::string> operator()(Time t) const { return fileValue(timeText(t)); }
    std::optional<std::string> operator()(const vantrel::Error&) const { return std::nullopt; }
    std::optional<std::string> operator()(double) const { return std::nullopt; }
  };
  return std::visit(Visitor{}, value);
}

// Characters a console value may hold without quotes.
bool needsQuoting(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    return !plain;
  });
}

void appendValue(std::string& out, const Value& value) {
  std::string text = valueText(value);
  if (needsQuoting(text)) {
    out += Quote(text);
  } else {
    out += text;
  }
}

Fields sortedFields(const Fields& fields) {
  Fields sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Field& a, const Field& b) { return a.Key < b.Key; });
  return sorted;
}

int colour(Level lvl) {
  switch (lvl) {
    case Level::Panic:
    case Level::Fatal:
    case Level::Error: return 31;
    case Level::Warning: return 33;
    case Level::Debug:
    case Level::Trace: return 37;
    default: return 36;
  }
}

void replaceFirst(std::string& text, std::string_view placeholder, std::string_view with) {
  std::size_t at = text.find(placeholder);
  if (at != std::string::npos) text.replace(at, placeholder.size(), with);
}

std::string upper(std::string_view word) {
  std::string out(word);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::string ConsoleFormatter::Plain(const Entry& entry) {
  std::string out = "level=";
  out += LevelWord(entry.Lvl).empty() ? "unknown" : LevelWord(entry.Lvl);
  if (!entry.Message.empty()) {
    out += " msg=";
    appendValue(out, entry.Message);
  }
  for (const Field& f : sortedFields(entry.Data)) {
    out += ' ';
    out += f.Key;
    out += '=';
    appendValue(out, f.Val);
  }
  out += '\n';
  return out;
}

std::string ConsoleFormatter::Coloured(const Entry& entry) {
  std::string word(LevelWord(entry.Lvl).empty() ? "unknown" : LevelWord(entry.Lvl));
  std::transform(word.begin(), word.end(), word.begin(), [](char c) { return std::toupper(c); });
  word.resize(std::min<std::size_t>(word.size(), 4));
  int c = colour(entry.Lvl);
  std::string_view raw = entry.Message;
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  // The other values are quoted; the message is shown bare, so escaped.
  std::string message = escapeControls(raw);
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m {}", c, word, message);
  // Padded by code points: fmt's width would count wide characters twice.
  std::size_t points = 0;
  for (char ch : message) points += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  if (points < 44) out.append(44 - points, ' ');
  out += ' ';
  for (const Field& f : sortedFields(entry.Data)) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", c, f.Key);
    appendValue(out, f.Val);
  }
  out += '\n';
  return out;
}

std::expected<std::string, Error> ConsoleFormatter::Format(const Entry& entry) {
  if (!coloured) coloured = OutputIsStderr() && ::isatty(STDERR_FILENO) == 1;
  return *coloured ? Coloured(entry) : Plain(entry);
}

std::string Rfc3339Nano(Time t) {
  LocalTime local = localTime(t);
  const std::tm& tm = local.Parts;
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  out += fractionText(local.Nanos);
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
  replaceFirst(out, "%time%",
               TimestampFormat.empty() ? Rfc3339Nano(entry.When)
                                       : strftimeText(entry.When, TimestampFormat));
  replaceFirst(out, "%message%", fileMessage(entry.Message));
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
