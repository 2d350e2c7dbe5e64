// Any text: parsing never crashes; a parsed text written with its kept scalars and read
// again gives the same value, in every indentation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "zucore/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  zu::JsonDoc doc;
  if (zu::JsonParseKeep(text, doc)) return 0;
  for (int indent : {0, 2, 4}) {
    std::string out = zu::JsonWrite(doc.value, zu::JsonStyle::Indented(indent).Keep(&doc.raw));
    zu::ojson back;
    if (zu::JsonParse(out, back)) std::abort();
    if (!(back == doc.value) && doc.value == doc.value) std::abort();  // NaN-free values only
  }
  return 0;
}
