// The start-up settings of vorweb, read once from /etc/vorweb.json before any task starts.
//
// | key                | meaning                                         | when absent              |
// | "logLevel"         | process logger level (0 panic .. 6 trace)       | 0                        |
// | "staticDir"        | files of the browser interface                  | none served              |
// | "listen"           | HTTP listen address "host:port" (":80" = all)   | ":80"                    |
// | "threads"          | HTTP worker threads                             | 64                       |
// | "bodyLimit"        | largest request body in bytes                   | 1 MiB                    |
// | "mqttBroker"       | local broker "host:port"                        | "127.0.0.1:1883"         |
// | "mqttPassword"     | broker password of the user "vorweb"            | "kotlaw"                 |
// | "jwtKey"           | token signing key                               | the built-in key (warns) |
// | "webUsername"      | default web user name                           | "qelvo"                  |
// | "webPassword"      | default web password (login and reset)          | "qelvo"                  |
//
// Other keys are ignored.  The file holds secrets: keep it mode 0600.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zucore/error.h"

namespace vorweb::zuconfig {

inline constexpr char kPath[] = "/etc/vorweb.json";

struct Config {
  uint32_t logLevel = 0;
  std::string staticDir;
  std::string listenHost;  // empty: every address
  int listenPort = 80;
  uint32_t threads = 64;
  uint64_t bodyLimit = 1 << 20;
  std::string mqttHost = "127.0.0.1";
  int mqttPort = 1883;
  std::string mqttPassword = "kotlaw";
  std::string jwtKey;
  std::optional<std::string> webUsername;
  std::optional<std::string> webPassword;
};

// Splits "host:port" (":80", "127.0.0.1:8080", "[::1]:80").
zu::Error ParseHostPort(const std::string& text, std::string& host, int& port);

// Reads and decodes the file.
zu::Error Init(const std::string& path);
// The process-wide settings (written by Init during start-up, read-only afterwards).
const Config& Get();
// Decodes a settings text (for tests and Init).
zu::Error Decode(const std::string& text, Config& out);

}  // namespace vorweb::zuconfig
