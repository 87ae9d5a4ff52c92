#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/error.h"

namespace vantrel::flags {

enum class Kind { String, Switch, Int64, Duration };

// Where an option's value lives; the variant's alternative is the option's kind.
using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;

struct Option {
  std::string Long;
  char Short = 0;  // 0: no short form
  std::string Help;
  std::optional<std::string> Default;
  Target Value;

  Kind ValueKind() const { return static_cast<Kind>(Value.index()); }
};

struct ParseOutcome {
  bool Help = false;  // --help was reached: show the listing and stop
};

class Application;

// One option being registered: set the short letter and default, then end
// with the value's kind. The *Var forms bind storage the caller owns; the
// others return storage the table owns.
class FlagClause {
 public:
  FlagClause& Short(char letter);
  FlagClause& Default(std::string_view text);

  void StringVar(std::string& target);
  void BoolVar(bool& target);
  void Int64Var(std::int64_t& target);
  void DurationVar(std::chrono::nanoseconds& target);

  std::string& String();
  bool& Bool();
  std::int64_t& Int64();
  std::chrono::nanoseconds& Duration();

 private:
  friend class Application;
  FlagClause(Application& app, std::string_view name, std::string_view help);
  void add(Target target);

  Application& app;
  Option option;
};

// The option table: options in registration order (also the help order),
// the parser and the help listing. Not thread-safe: registered at process
// start, parsed once during set-up. Pinned in place: options point into it.
class Application {
 public:
  // argv0: the zeroth argument; its last path component is the program name.
  explicit Application(std::string_view argv0);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  FlagClause Flag(std::string_view name, std::string_view help);

  // Sets every value from args (the arguments after the zeroth). Pure apart
  // from the option storage: no output, never exits.
  [[nodiscard]] std::expected<ParseOutcome, Error> Parse(std::span<const std::string> args);

  // The help listing, wrapped to width columns.
  std::string Help(std::int64_t width) const;

  // Parse, then on --help write the listing to standard error and exit 0; on
  // an error write "<name>: error: <message>, try --help" and exit 1.
  void ParseOrExit(std::span<const std::string> args);

  const std::string& Name() const { return name; }
  void SetName(std::string_view argv0);
  std::span<const Option> Options() const { return options; }

 private:
  friend class FlagClause;
  using Slot = std::variant<std::string, bool, std::int64_t, std::chrono::nanoseconds>;

  std::string name;
  std::vector<Option> options;
  std::deque<Slot> owned;  // deque: references stay valid as it grows
  bool helpRequested = false;
};

// The process-wide option table, named after the process's zeroth argument.
// Never destroyed, so option storage outlives every other static.
Application& CommandLine();

// The help width: COLUMNS when it holds an integer, else the terminal width
// of standard error, else 80.
std::int64_t HelpWidth();

}  // namespace vantrel::flags
