#pragma once

// The process-wide logger: levelled, structured, one lock under which each
// message is formatted and written in one write. Every module logs through it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.h"

namespace vantrel::logger {

// A smaller number is more severe.
enum class Level : std::uint32_t { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic" ... "trace"; empty for a number outside 0-6.
std::string_view LevelWord(Level level);

using Time = std::chrono::system_clock::time_point;
// The kinds a field value can have; the formatters print some and skip others.
using Value = std::variant<std::string, std::int64_t, bool, Time, vantrel::Error, double>;

struct Field {
  std::string Key;
  Value Val;
};
using Fields = std::vector<Field>;

struct Caller {
  std::string File;
  std::uint32_t Line = 0;
};

struct Entry {
  Level Lvl = Level::Info;
  Time When;
  std::string Message;
  Fields Data;
  std::optional<Caller> From;  // set only while caller reporting is on
};

// Turns an entry into a finished line. Called under the logger's lock.
class LineFormatter {
 public:
  virtual ~LineFormatter() = default;
  virtual std::expected<std::string, Error> Format(const Entry& entry) = 0;
};

// Receives each finished line in one call. Called under the logger's lock.
class Output {
 public:
  virtual ~Output() = default;
  virtual std::expected<std::size_t, Error> Write(std::string_view line) = 0;
};

// Writes to standard error.
class StderrOutput : public Output {
 public:
  std::expected<std::size_t, Error> Write(std::string_view line) override;
};

// --- configuration (takes the lock) ---
void SetOutput(std::shared_ptr<Output> output);  // nullptr: standard error
void SetFormatter(std::unique_ptr<LineFormatter> formatter);
void SetReportCaller(bool on);
void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);
// Runs fn on the current output (nullptr: standard error) under the lock,
// so it cannot race a write.
void WithOutput(const std::function<void(Output*)>& fn);
// True when the current output is standard error. Safe with or without the lock.
bool OutputIsStderr();

// When the output is the rotating log file and its path no longer names the
// file held (moved, deleted or replaced), opens what the path names now, under
// the lock; a held device or FIFO stays. For SIGHUP, on the thread that
// handles it. A file that cannot be opened is reported as a failed write.
void ReopenLogFile();

// Console form: standard error, console format, no caller, level info.
void InitDefaultLog();

// With a rotating file (any Output): caller reporting on, the file format,
// that output. Without one (nullptr) those stay as they are. Then the level
// from its name, as SetLevelByName.
void Init(std::shared_ptr<Output> rotator, std::string_view levelName);

// Sets the level from its name: "info", "warn", "debug" in any letter case;
// anything else gives warn and two warning lines.
void SetLevelByName(std::string_view name);
// The level a name sets (in any case: "info", "warn", "debug"); nullopt for
// any other name, which sets warning with two warnings. Pure.
std::optional<Level> LevelByName(std::string_view name);

// A message text with the location of the logging statement.
struct Msg {
  std::string_view Text;
  std::source_location Loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  Msg(const S& text, std::source_location loc = std::source_location::current())
      : Text(text), Loc(loc) {}
};

// A format string with the location of the logging statement.
template <typename... Args>
struct Fmt {
  fmt::format_string<Args...> Str;
  std::source_location Loc;
  template <typename S>
    requires std::is_convertible_v<const S&, std::string_view>
  consteval Fmt(const S& text, std::source_location loc = std::source_location::current())
      : Str(text), Loc(loc) {}
};

// Logs a finished message; the level test is done by the callers below.
void Write(Level level, std::string message, Fields fields, const std::source_location& loc);

inline void Log(Level level, Msg msg, Fields fields = {}) {
  if (!Enabled(level)) return;
  Write(level, std::string(msg.Text), std::move(fields), msg.Loc);
}

template <typename... Args>
void Logf(Level level, Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(level)) return;
  Write(level, fmt::format(f.Str, std::forward<Args>(args)...), {}, f.Loc);
}

template <typename... Args>
void Errorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::Error, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Warnf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::Warning, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Infof(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::Info, f, std::forward<Args>(args)...);
}
template <typename... Args>
void Debugf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  Logf<Args...>(Level::Debug, f, std::forward<Args>(args)...);
}

// For problems with the operator's configuration, which must reach both the
// journal and the log file: logged as Write does and, while the output is a
// file, also written to standard error in the console format. Written while
// the output is still standard error (before the log file opens at start),
// they are also kept, up to a bound, and written into the file when Init
// opens it.
void WriteEverywhere(Level level, std::string message, const std::source_location& loc);

template <typename... Args>
void ConfigWarnf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Warning)) return;
  WriteEverywhere(Level::Warning, fmt::format(f.Str, std::forward<Args>(args)...), f.Loc);
}
template <typename... Args>
void ConfigErrorf(Fmt<std::type_identity_t<Args>...> f, Args&&... args) {
  if (!Enabled(Level::Error)) return;
  WriteEverywhere(Level::Error, fmt::format(f.Str, std::forward<Args>(args)...), f.Loc);
}

// Writes to standard output unbuffered, so it keeps its order with LogOutput.
void WriteStdout(std::string_view text);

// Writes the text to standard output as it is (no line end added), then logs
// it at info. A failed write to standard output is ignored.
void LogOutputText(std::string text);

template <typename... Args>
void LogOutput(fmt::format_string<Args...> f, Args&&... args) {
  LogOutputText(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vantrel::logger
