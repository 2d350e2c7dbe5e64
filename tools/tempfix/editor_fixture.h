// The set-up the configuration editors' tests share: a temporary root, a stand-in
// systemctl first on the editor's PATH, and new editors whose files lie below the root.
//
//   class NatTest : public vortest::EditorTest {
//    protected:
//     Nat Make() { return NewEditor<Nat>(File(&Nat::path, "var/vor/nat.json")); }
//   };
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tempfix/temp_fixture.h"

namespace vortest {

class EditorTest : public ::testing::Test {
 protected:
  TempRoot root;
  FakeSystemctl systemctl{root};

  // One file member of an editor and its place below the root.
  template <typename E>
  static std::pair<std::string E::*, const char*> File(std::string E::*member, const char* rel) {
    return {member, rel};
  }
  // E::New() with its commands on the stand-in and each file member set below the root.
  template <typename E, typename... Files>
  E NewEditor(Files... files) {
    E e = E::New();
    ((e.*(files.first) = root.Path(files.second)), ...);
    e.cmd.env = {systemctl.PathEnv()};
    return e;
  }
};

}  // namespace vortest
