#pragma once
// The few cgroup v2 operations the host needs to end what its sessions start
// for good: a cgroup is a folder of the cgroup2 file system; a process is put
// in one by writing to its cgroup.procs; a process stays in it, and what it
// starts starts in it, whatever it does to its parent, session, group or
// environment. Writing 1 to cgroup.kill sends SIGKILL to every process in the
// cgroup and below it, none escaping by a fork meanwhile (Linux 5.14).
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace nalvo::cgroup {

// The place of a process in the cgroup v2 hierarchy, as its /proc/<pid>/cgroup
// gives it ("/" for the root, "/a/b" below it); nullopt once it is gone or
// where there is no cgroup v2.
std::optional<std::string> path_of(pid_t pid);

// The folder of the calling process's own cgroup, found from where cgroup2 is
// mounted (/proc/self/mountinfo) and the process's place in it (path_of);
// nullopt when there is no cgroup2 mount that holds it.
std::optional<std::string> own_folder();

// Whether the cgroup at `folder` offers cgroup.kill.
bool can_kill(const std::string& folder);

// Makes the cgroup `folder` (its parent must exist); one that exists counts.
Status make(const std::string& folder);

// The processes in the cgroup and in those below it (none once it is gone).
std::vector<pid_t> processes(const std::string& folder);

// Whether a process runs in the cgroup or below it (cgroup.events' populated;
// a zombie does not count). False once it is gone.
bool populated(const std::string& folder);

// SIGKILL to every process in the cgroup and below it.
Status kill(const std::string& folder);

// Removes the cgroups below `folder`, deepest first, then `folder` itself.
// Fails (with what is left still there) while one of them holds a process.
// One that is already gone counts as removed.
Status remove(const std::string& folder);

// The names of the cgroups directly below `folder`.
std::vector<std::string> below(const std::string& folder);

}  // namespace nalvo::cgroup
