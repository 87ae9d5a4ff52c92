/*
 * Turns log calls into finished lines on standard error or the log file, one at a time under a
 * single mutex. The callers test a message against the atomic level without the lock; Write then
 * stamps it, formats it and hands the line to the current output. The mutex is not recursive, so
 * code here logs or calls the setters only while it does not hold the lock. Configuration problems
 * met while no output is set are held, and Init replays them into the file.
 */
#include "src/logger/logger.h"

#include <unistd.h>

#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/never_destroyed.h"
#include "lib/base/quote.h"
#include "lib/base/write_all.h"
#include "src/logger/file_rotator.h"
#include "src/logger/formatter.h"
#include "src/logger/report_limiter.h"

namespace vantrel::logger {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<Output> output;  // null: standard error
  // Null until one is set; Write then makes a ConsoleFormatter.
  std::unique_ptr<LineFormatter> formatter;
  StderrOutput stderrOutput;
  // Configuration problems seen before the log file opened (WriteEverywhere).
  std::vector<Entry> held;
  ReportLimiter writeFailures;
};

// Enough for every warning one configuration file can give; more are only
// on standard error.
constexpr std::size_t kMaxHeld = 256;

// Never destroyed: threads may still log while the process exits.
State& state() {
  static NeverDestroyed<State> s;
  return *s;
}

// A lost line's report on standard error; under the lock.
void reportFailure(State& s, std::string_view error) {
  if (auto line = s.writeFailures.Report(error, ReportLimiter::Clock::now())) (void)WriteAll(STDERR_FILENO, *line);
}

// Atomic so that Enabled can drop a message without taking the lock.
std::atomic<std::uint32_t> level{static_cast<std::uint32_t>(Level::Info)};
std::atomic<bool> reportCaller{false};
// Mirrors state().output == nullptr, so formatters can ask under the lock.
std::atomic<bool> outputIsStderr{true};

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
  // Reached only by a number cast to Level; the formatters print "unknown" for the empty word.
  return "";
}

std::expected<std::size_t, Error> StderrOutput::Write(std::string_view line) {
  if (auto written = WriteAll(STDERR_FILENO, line); !written) {
    return std::unexpected(SystemError("write /dev/stderr", written.error().Errno));
  }
  return line.size();
}

void SetOutput(std::shared_ptr<Output> output) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.output = std::move(output);
  // Stored under the same lock as the output, so a formatter, which runs under it, never sees the
  // two disagree.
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
// At Info (4), Warning (3) passes and Debug (5) does not.
bool Enabled(Level lvl) { return static_cast<std::uint32_t>(lvl) <= level.load(); }

void WithOutput(const std::function<void(Output*)>& fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // fn must not log or call a setter: the lock is held and would deadlock.
  fn(s.output.get());
}

bool OutputIsStderr() { return outputIsStderr.load(); }

std::optional<Level> LevelByName(std::string_view name) {
  const std::string lower = vantrel::ToLower(name);
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warning;
  if (lower == "debug") return Level::Debug;
  return std::nullopt;
}

void SetLevelByName(std::string_view name) {
  if (auto level = LevelByName(name)) return SetLevel(*level);
  // Set before the two warnings, which a stricter level such as Error would drop.
  SetLevel(Level::Warning);
  Warnf("unknown log level: {}, use default level: warn", vantrel::ToLower(name));
  Warnf("support level is [debug,info,warn]");
}

void Init(std::shared_ptr<Output> rotator, std::string_view levelName) {
  if (rotator) {
    SetReportCaller(true);
    SetFormatter(std::make_unique<Formatter>());
    SetOutput(std::move(rotator));
    // The configuration problems the console already showed go into the file too.
    State& s = state();
    std::lock_guard lock(s.mu);
    // The exchange empties the list, so a second Init does not repeat the entries. They go
    // straight to the formatter and output, past any level test.
    for (const Entry& entry : std::exchange(s.held, {})) {
      auto line = s.formatter->Format(entry);
      if (line) (void)s.output->Write(*line);
    }
  }
  SetLevelByName(levelName);
}

void InitDefaultLog() {
  Init(nullptr, "info");
  SetFormatter(std::make_unique<ConsoleFormatter>());
  State& s = state();
  std::lock_guard lock(s.mu);
  s.held.clear();
  s.writeFailures = {};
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
  // Formatted under the lock because ConsoleFormatter stores its colour decision at the first
  // line.
  auto line = s.formatter->Format(entry);
  if (!line) {
    std::string report = fmt::format("Failed to obtain reader, {}\n", line.error().Message);
    (void)WriteAll(STDERR_FILENO, report);
    return;
  }
  Output& out = s.output ? *s.output : static_cast<Output&>(s.stderrOutput);
  if (auto written = out.Write(*line); !written) reportFailure(s, written.error().Message);
}

void ReopenLogFile() {
  State& s = state();
  std::string path;
  {
    std::lock_guard lock(s.mu);
    // Null for standard error as well as for any other kind of output, so both return here.
    auto* rotator = dynamic_cast<FileRotator*>(s.output.get());
    if (!rotator) return;
    auto reopened = rotator->ReopenIfMoved();
    if (!reopened) {
      // Nothing is held now: reported as a failed write, and the next line
      // tries again.
      reportFailure(s, reopened.error().Message);
      return;
    }
    if (!*reopened) return;
    // Copied out because the message below must wait until the lock is released: Infof takes it
    // again.
    path = rotator->Path();
  }
  Infof("Reopened log file {}: it was moved, replaced or deleted", path);
}

void WriteEverywhere(Level lvl, std::string message, const std::source_location& loc) {
  Entry entry;
  entry.Lvl = lvl;
  entry.When = std::chrono::system_clock::now();
  entry.Message = message;
  // Set whatever reportCaller says: a held entry is made before Init turns it on, yet the file
  // format shows file and line.
  entry.From = Caller{loc.file_name(), loc.line()};
  Write(lvl, std::move(message), {}, loc);

  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.output) {
    // Write has already shown the entry on standard error, so one beyond the bound is missing only
    // from the file.
    if (s.held.size() < kMaxHeld) s.held.push_back(std::move(entry));
    return;
  }
  entry.From.reset();  // the console format shows no caller
  (void)s.stderrOutput.Write(ConsoleFormatter::Plain(entry));
}

void WriteStdout(std::string_view text) { (void)WriteAll(STDOUT_FILENO, text); }

void LogOutputText(std::string text) {
  (void)WriteAll(STDOUT_FILENO, text);
  // Write does no level test of its own; standard output gets the text at any level.
  if (!Enabled(Level::Info)) return;
  Write(Level::Info, std::move(text), {}, std::source_location::current());
}

}  // namespace vantrel::logger
