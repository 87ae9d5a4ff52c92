/*
 * Ties YAML keys to plain structs, so that a test can decode text into a record and compare the
 * whole result with ==. Default values sit beside the structs, for a test to copy before it
 * decodes. Each table function builds its table on the first call, the inner sections before the
 * record that takes them, and returns the same const object from then on. Key, type and member
 * meet only in these tables, so a new member stays out of reach of YAML until its table names it.
 */
#pragma once

// Records of the decoder's own tests, shaped like a small configuration
// file: sections, every field kind, a list. They keep lib/yaml's tests free
// of the service's schema.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/yaml/decode.h"

namespace vantrel::yaml::testing {

struct Log {
  std::string Level;
  std::string LogPath;
  std::string MaxSize;
  std::chrono::nanoseconds MaxAge{0};
  bool operator==(const Log&) const = default;
};

struct Sets {
  std::int64_t UpdateInterval = 0;
  std::vector<std::string> Names;
  bool operator==(const Sets&) const = default;
};

struct Record {
  Log Logging;
  std::string Address;
  std::int64_t Port = 0;
  std::string MetricsPath;
  Sets IPSet;
  bool operator==(const Record&) const = default;
};

// A flat record with a switch.
struct Scrape {
  std::string ScrapeUri;
  bool Insecure = false;
  bool operator==(const Scrape&) const = default;
};

// A constant, so a test decodes into a copy of it. Designated initialisers must follow the order
// in which the members are declared.
inline const Record kDefaults{
    .Logging = {.Level = "info",
                .LogPath = "/var/log/vantrel.log",
                .MaxSize = "10MB",
                .MaxAge = std::chrono::hours(168)},
    .Address = "0.0.0.0",
    .Port = 9115,
    .MetricsPath = "/metrics",
    .IPSet = {.UpdateInterval = 15, .Names = {"all"}},
};

inline const Fields<Record>& RecordFields() {
  static const Fields<Record> fields = [] {
    // The name given to a table is the one type errors print, as in "cannot unmarshal !!str
    // `plain` into test.Item" for a table called test.Item.
    Fields<Log> log("test.Log");
    log.String("level", &Log::Level)
        .String("log_path", &Log::LogPath)
        .String("max_size", &Log::MaxSize)
        .Duration("max_age", &Log::MaxAge);
    Fields<Sets> sets("test.Sets");
    sets.Int64("update_interval", &Sets::UpdateInterval).Strings("names", &Sets::Names);
    Fields<Record> record("test.Record");
    // Keys are spelled apart from the members they fill: log fills Logging. Case counts, so "Log"
    // is an unknown key.
    record.Record("log", &Record::Logging, log)
        .String("address", &Record::Address)
        .Int64("port", &Record::Port)
        .String("metricsPath", &Record::MetricsPath)
        .Record("ipset", &Record::IPSet, sets);
    return record;
  }();
  return fields;
}

inline const Fields<Scrape>& ScrapeFields() {
  static const Fields<Scrape> fields = [] {
    Fields<Scrape> scrape("test.Scrape");
    scrape.String("scrape_uri", &Scrape::ScrapeUri).Bool("insecure", &Scrape::Insecure);
    return scrape;
  }();
  return fields;
}

}  // namespace vantrel::yaml::testing
