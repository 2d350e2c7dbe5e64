// Reads a forwarding-table file as the router does (VorFIBReader of another device, so every
// route is kept) and lists its items as "ids:subnet" texts.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "VorRouter/VorFIB.h"

inline std::vector<std::string> fib_file_items(const std::string& path, const std::string& effective_path,
                                               VorFIBPassResult want = VOR_FIB_PASS_OK) {
  VorFIBReader reader;
  reader.dev_id = 999;
  reader.router = nullptr;
  reader.path = path;
  reader.effective_path = effective_path;
  auto* fib = new VorFIB{};
  EXPECT_EQ(vor_fib_read_pass(&reader, fib), want) << path;
  std::vector<std::string> out;
  for (uint32_t i = 0; i < fib->items_num; i++) {
    char s[SUBNET_STR_SIZE];
    const VorFIBItem& it = fib->items[i];
    std::string ids;
    if (it.type == VOR_FIB_MULTICAST) {
      for (uint32_t k = 0; k < it.dev_ids_num; k++) ids += (k ? "," : "") + std::to_string(it.dev_ids[k]);
    } else {
      ids = std::to_string(it.dev_id);
    }
    out.push_back(ids + ":" + subnet_to_str(&it.subnet, s, sizeof s));
  }
  delete fib;
  return out;
}
