// Print forms of the management side's log lines, error texts and answers, written as Go
// programs print them (the log and message formats of the system are fixed in that form):
//   Quote(s)   "%q": double-quoted, escapes as Go's strconv.Quote (\n, \t, \x1b, \u00a0 ...)
//   PlusV(j)   "%+v" of a record given as JSON: {Name:value Other:[1 2]} (null prints <nil>)
//   V(j)       "%v" of the same: {value [1 2]}
// "%w" and "%v" of an error are fmt's "{}" of a zu::Error (see error.h).
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace zu {

// Go's strconv.Quote: printable UTF-8 is kept, invalid bytes become \xNN.
std::string Quote(std::string_view s);

// Go's "%+v" / "%v" of a value decoded from JSON: objects print as {Key:value ...}
// (or {value ...}), arrays as [a b], texts unquoted, null as <nil>.
std::string PlusV(const nlohmann::ordered_json& j);
std::string V(const nlohmann::ordered_json& j);

}  // namespace zu
