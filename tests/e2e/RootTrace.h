#pragma once
// Reads what a command did from an strace log (strace -f -qq -y -o FILE): which
// process, as which user, created, opened for writing, renamed, linked, chmodded or
// chowned which name, and whether another account than root could have steered that
// name (it lay in a folder, or below a folder, that such an account may write). The
// folders' owners and modes are those of the file system before the command,
// followed through the command's own mkdir, chmod and chown calls, so that a folder
// root shut to itself before working in it counts as root's.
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
    "setresgid,umask";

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

struct Analysis {
    // "<what>: <call> <path>: <who may steer it>" for each forbidden call of root's.
    std::vector<std::string> violations;
    // Every path any traced process named (resolved), for the planting sweep, and
    // those a process of root's named.
    std::set<std::string> used, usedByRoot;
};

// Reads one trace. cwd and umask are those the command started with (as root).
Analysis Analyse(const std::string& traceFile, FolderModel& model, const std::string& what, const std::string& cwd,
                 mode_t umask);

std::string Normalize(const std::string& path);
std::string Parent(const std::string& path);

}  // namespace talvo::test::roottrace
