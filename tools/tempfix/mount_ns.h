// A built program run in a private mount namespace, so that it can write to /etc or /var
// without changing the machine: for tests of whole programs.  Needs root.
#pragma once

#include <string>
#include <vector>

#include "common/process.h"

namespace vortest {

// Runs the bash `script` with "$@" set to `args` in a private mount namespace (unshare -m,
// private propagation).  In the script, $work is `work` and $mnt a tmpfs at <work>/mnt;
// `overlay DIR SEED` lays an overlay over /DIR whose upper layer, $mnt/DIR-upper, starts as
// a copy of the folder SEED (when it exists).  Every mount goes with the namespace when the
// script ends.  The run ends with 0 unless the script calls exit itself or a mount fails:
// 91 (tmpfs), 92 (seed copy) or 93 (overlay).
vor::ProcResult RunInMountNamespace(const std::string& work, const std::string& script,
                                    const std::vector<std::string>& args, vor::ProcOptions opt);

}  // namespace vortest
