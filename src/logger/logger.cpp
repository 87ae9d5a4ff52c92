#include "src/logger/logger.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "lib/base/quote.h"
#include "src/logger/formatter.h"

namespace vantrel::logger {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Output> output;  // null: standard error
  std::unique_ptr<LineFormatter> formatter;
  StderrOutput stderrOutput;
};

// Never destroyed: threads may still log while the process exits.
State& state() {
  static State* s = new State();
  return *s;
}

std::atomic<std::uint32_t> level{static_cast<std::uint32_t>(Level::Info)};
std::atomic<bool> reportCaller{false};
// Mirrors state().output == nullptr, so formatters can ask under the lock.
std::atomic<bool> outputIsStderr{true};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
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
  std::string text = ValueText(value);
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

}  // namespace

std::string_view LevelWord(Level lvl) {
  switch (lvl) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "";
}

std::tm LocalParts(Time t, long& nanos) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::string FractionText(long nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format(".{:09d}", nanos);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

std::string TimeText(Time t) {
  long frac = 0;
  std::tm tm = LocalParts(t, frac);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  out += FractionText(frac);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  out += fmt::format(" {}{:02d}{:02d} {}", sign, off / 3600, (off % 3600) / 60,
                     tm.tm_zone ? tm.tm_zone : "");
  return out;
}

std::string ValueText(const Value& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
    std::string operator()(bool v) const { return v ? "true" : "false"; }
    std::string operator()(Time t) const { return TimeText(t); }
    std::string operator()(const vantrel::Error& e) const { return e.Message; }
    std::string operator()(double v) const { return fmt::format("{}", v); }
  };
  return std::visit(Visitor{}, value);
}

std::expected<std::size_t, Error> StderrOutput::Write(std::string_view line) {
  if (!writeAll(STDERR_FILENO, line)) return std::unexpected(SystemError("write /dev/stderr", errno));
  return line.size();
}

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
  std::string message = entry.Message;
  if (!message.empty() && message.back() == '\n') message.pop_back();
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

void SetOutput(std::shared_ptr<Output> output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = std::move(output);
  outputIsStderr.store(s.output == nullptr);
}

void SetFormatter(std::unique_ptr<LineFormatter> formatter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.formatter = std::move(formatter);
}

void SetReportCaller(bool on) {
  State& s = state();
  std::lock_guard lock(s.mu);
  reportCaller.store(on);
}

void SetLevel(Level lvl) { level.store(static_cast<std::uint32_t>(lvl)); }
Level GetLevel() { return static_cast<Level>(level.load()); }
bool Enabled(Level lvl) { return static_cast<std::uint32_t>(lvl) <= level.load(); }

bool OutputIsStderr() { return outputIsStderr.load(); }

void SetLevelByName(std::string_view name) {
  std::string lower = vantrel::ToLower(name);
  if (lower == "info") {
    SetLevel(Level::Info);
  } else if (lower == "warn") {
    SetLevel(Level::Warning);
  } else if (lower == "debug") {
    SetLevel(Level::Debug);
  } else {
    SetLevel(Level::Warning);
    Warnf("unknown log level: {}, use default level: warn", lower);
    Warnf("support level is [debug,info,warn]");
  }
}

void Init(std::shared_ptr<Output> rotator, std::string_view levelName) {
  if (rotator) {
    SetReportCaller(true);
    SetFormatter(std::make_unique<Formatter>());
    SetOutput(std::move(rotator));
  }
  SetLevelByName(levelName);
}

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(std::make_unique<ConsoleFormatter>());
}

void Write(Level lvl, std::string message, Fields fields, const std::source_location& loc) {
  Entry entry;
  entry.Lvl = lvl;
  entry.When = std::chrono::system_clock::now();
  entry.Message = std::move(message);
  entry.Data = std::move(fields);
  if (reportCaller.load()) entry.From = Caller{loc.file_name(), loc.line()};

  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.formatter) s.formatter = std::make_unique<ConsoleFormatter>();
  auto line = s.formatter->Format(entry);
  if (!line) {
    std::string report = fmt::format("Failed to obtain reader, {}\n", line.error().Message);
    writeAll(STDERR_FILENO, report);
    return;
  }
  Output& out = s.output ? *s.output : static_cast<Output&>(s.stderrOutput);
  if (auto written = out.Write(*line); !written) {
    std::string report = fmt::format("Failed to write to log, {}\n", written.error().Message);
    writeAll(STDERR_FILENO, report);
  }
}

void WriteStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }

void LogOutputText(std::string text) {
  writeAll(STDOUT_FILENO, text);
  if (!Enabled(Level::Info)) return;
  Write(Level::Info, std::move(text), {}, std::source_location::current());
}

}  // namespace vantrel::logger
