// The control group the core runs in (cgroup v2). The block lets out the sockets of this group's
// processes and of no other (not by user: other root processes must not pass), so the core is
// placed in it before it executes its first instruction.
#pragma once

#include <string>

#include "error.h"

namespace ostrel {

struct CoreCgroup {
  std::string dir;        // the group's folder in the cgroup2 file system
  std::string procsFile;  // dir + "/cgroup.procs": writing "0" there moves the writer in
  std::string nftPath;    // the group as nftables names it: relative to /sys/fs/cgroup
  int level = 0;          // the group's depth in the hierarchy (the root's children are 1)
};

// Makes (or finds) the group `name` beside the daemon's own processes: a child of the daemon's
// own group, or of the hierarchy's root when the daemon's group has a name nftables cannot take.
// Fails when there is no cgroup2 file system under /sys/fs/cgroup or the folder cannot be made.
Result<CoreCgroup> prepareCoreCgroup(const std::string& name);

// Removes the group when nothing runs in it any more; a busy or missing group is left alone.
void removeCoreCgroup(const std::string& name);

// Removes the empty groups beside `name`'s whose names are `prefix` followed by the id of a
// process that no longer runs (groups of test daemons that were killed).
void removeStaleCoreCgroups(const std::string& prefix);

}  // namespace ostrel
