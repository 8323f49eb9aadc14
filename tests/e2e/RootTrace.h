#pragma once
// Reads what a command did from an strace log (StraceCommand): which process, as
// which user, created, opened for writing, renamed, linked, chmodded or chowned which
// name, and whether another account than root could have steered that name (it lay
// in a folder, or below a folder, that such an account may write). The folders'
// owners and modes are those of the file system before the command, followed through
// the command's own mkdir, chmod and chown calls, so that a folder root shut to
// itself before working in it counts as root's. It also reads what root believed:
// whom it signalled, what it read from such folders and after which checks, and the
// environment it handed to a process that dropped its rights (Beliefs).
#include <sys/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talvo::test::roottrace {

// The system calls the reader understands, for strace's -e option.
inline constexpr const char* kTraceFilter =
    "trace=%file,fchmod,fchown,fchdir,clone,clone3,fork,vfork,setuid,setreuid,setresuid,setgid,setregid,"
    "setresgid,umask,read,pread64,readv,preadv,fcntl,fstat,kill,tkill,tgkill,pidfd_send_signal,rt_sigqueueinfo,"
    "rt_tgsigqueueinfo";

// strace's command line for a trace into file, before the command's own: every process,
// descriptors with their paths (pidfds with their pid), stat results and execve's
// environment whole.
std::vector<std::string> StraceCommand(const std::string& strace, const std::string& file);

struct Folder {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// Owners and modes of folders while a traced command runs.
class FolderModel {
public:
    // Everything under top as it is now (top's ancestors are read when asked); a
    // folder under top that is not there now does not exist until the trace makes it.
    explicit FolderModel(std::string top);
    std::optional<Folder> Get(const std::string& path);
    void Set(const std::string& path, const Folder& folder) { folders_[path] = folder; }
    void Erase(const std::string& path);
    void Move(const std::string& from, const std::string& to);
    // Who other than root may put or swap a name in folder: empty when nobody may.
    // A folder above it counts too. A sticky folder counts for none of root's folders
    // in it (name: the entry in folder, when known).
    std::string Steerable(const std::string& folder, const std::string& name = "");

private:
    std::string top_;
    std::map<std::string, std::optional<Folder>> folders_;
};

// Who besides root may write a folder of these owners and mode; empty for nobody.
std::string OthersWhoMayWrite(const Folder& folder);

// What root may believe and hand down while the command runs. Root signals only a
// process of the service account that holds its pid file's lock and runs the unit's
// program (mayBeSignalled, as the test found them when the command started), or a
// process of its own command's making; a file it reads from a folder others may
// write is opened without following a link and its owner (root or the account) and
// single link are checked before its content or its lock is read; and a process that
// dropped root executes only with the fixed environment of a daemon.
struct Beliefs {
    uid_t account = 0;
    std::string accountName, accountHome;
    std::set<pid_t> mayBeSignalled;
};

struct Analysis {
    // "<what>: <call> <path>: <who may steer it>" for each forbidden call of root's.
    std::vector<std::string> violations;
    // Every path any traced process named (resolved), for the planting sweep, and
    // those a process of root's named.
    std::set<std::string> used, usedByRoot;
    // The signals root sent ("<call> <signal> to <pid>"), for the test's own lines.
    std::vector<std::string> signals;
};

// Reads one trace. cwd and umask are those the command started with (as root).
Analysis Analyse(const std::string& traceFile, FolderModel& model, const std::string& what, const std::string& cwd,
                 mode_t umask, const Beliefs& beliefs);

// The environment a daemon gets from the built-in manager: its names, and the fixed
// PATH (any other name a dropped process is handed is root's leaking down).
bool DaemonVariable(const std::string& name);
inline constexpr const char* kDaemonPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::string Normalize(const std::string& path);
std::string Parent(const std::string& path);

}  // namespace talvo::test::roottrace
