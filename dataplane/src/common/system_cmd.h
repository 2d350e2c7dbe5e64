// Host commands of the data plane (sysctl, ip, iptables, ethtool).  Every command runs
// through the project's process runner from an argument vector: each configured value
// (interface name, table, mark, address, rule word) is one argument that no shell ever
// interprets.  The tools come from /opt/vordeps/bin and /opt/vordeps/sbin.
//
// Each helper refuses a command whose text (the arguments joined by blanks) is 256 bytes
// or longer, as the formatted commands of the system always were.  They block the
// calling thread until the command ends (at most 10 s) and keep no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

using CmdArgs = std::vector<std::string>;

// Longest command text accepted, plus one.
inline constexpr size_t SYSTEM_CMD_TEXT_SIZE = 256;

// The directory holding bin/ and sbin/ of the tools: /opt/vordeps, or the value of the
// environment variable VOR_DEPS_PREFIX when set (tests, installs elsewhere).
const std::string& vordeps_prefix();
// "<prefix>/bin/<tool>" and "<prefix>/sbin/<tool>".
std::string vordeps_bin(const char* tool);
std::string vordeps_sbin(const char* tool);

// The command text shown in logs: the arguments shell-quoted and joined by blanks.
std::string system_cmd_text(const CmdArgs& argv);

// Runs the command and waits.  0 when it exits with status 0; otherwise -1, logged at
// NOTICE ("system fail1!!!" when it could not start, "system fail2!!!" for a non-zero
// status or a signal, "system command vsnprintf failed" for a refused text).
int _system_sync(const CmdArgs& argv);

// Runs the command and reads at most `n` bytes of its standard output into `buf`, always
// terminated (after the last byte, or in place of the `n`-th).  Returns the number of bytes
// read whatever the command's status, or -1 (logged at ERROR) when the text is refused
// or the command could not start (`buf` untouched then).
int run_cmd_get_output_str(char* buf, size_t n, const CmdArgs& argv);

// Appends `rule` (iptables words after the chain) to `chain` of `table` unless the same
// rule is already there ("-C" first), so a rule never exists twice.  0 or -1.
int iptables_append_rule(const char* table, const char* chain, const CmdArgs& rule);
// Deletes `rule` once.  0 or -1.
int iptables_delete_rule(const char* table, const char* chain, const CmdArgs& rule);
// Makes `chain` exist and be empty: flush, delete, create.  0 when it exists afterwards
// (also when rules elsewhere still jump to it, so it could not be deleted), else -1.
int iptables_new_chain(const char* table, const std::string& chain);

// The number of ip policy rules matching the selector words `rule` ("ip -j rule show"),
// 0 when the command fails or its output is not a JSON array (also when cut at 4095 bytes).
int routing_policy_exist_num(const CmdArgs& rule);
// Adds the rule unless one matching it exists.  0 or -1.
int routing_policy_add(const CmdArgs& rule);
// Deletes the rule as many times as it is listed, duplicates included.  0 or -1.
int routing_policy_del(const CmdArgs& rule);
