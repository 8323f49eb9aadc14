#pragma once
// Debian's Firebird server binary, started by a test on a loopback port with a
// private configuration, lock folder and user database. Programs reach a database
// through it with a location "127.0.0.1/<port>:<file>", so only the server touches
// the file and its locks.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Installation.h"
#include "core/Text.h"
#include "data/fb/Firebird.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace talvo::test {

class FirebirdServer {
public:
    static constexpr const char* kServer = "/usr/sbin/firebird";
    static constexpr const char* kIsql = "/usr/bin/isql-fb";
    static constexpr const char* kPassword = "Srv-Secret-42";

    static bool Installed() { return ::access(kServer, X_OK) == 0 && ::access(kIsql, X_OK) == 0; }

    FirebirdServer() {
        std::string error;
        if (!fb::PrepareEngineFolder(root(), error)) throw std::runtime_error(error);
        port_ = FreePort();
        WriteAll(root() + "/firebird.conf",
                 text::Format("ServerMode = SuperClassic\nRemoteServicePort = %d\nRemoteBindAddress = 127.0.0.1\n"
                              "SecurityDatabase = %s/security3.fdb\n",
                              port_, dir_.path().c_str()));
        // The server's own user database with the account the programs use.
        WriteAll(dir_ / "users.sql",
                 "create database '" + dir_.path() + "/security3.fdb' user 'SYSDBA';\n"
                 "create user SYSDBA password '" + kPassword + "' using plugin Srp;\ncommit;\n");
        if (Run({kIsql, "-q", "-i", dir_ / "users.sql"}) != 0)
            throw std::runtime_error("cannot create the user database");
        Start();
    }

    bool ready() const { return ready_; }

    // Stops the server (its attachments are cut off) and starts it again on the same
    // port and files, for tests of a database that goes away for a while.
    void Stop() {
        if (server_) server_->Terminate();
        server_.reset();
        ready_ = false;
    }
    bool Start() {
        if (!server_) {
            server_ = std::make_unique<TChildProcess>(WithEngine({kServer}), false);
            ready_ = WaitForPort(port_, 15000, server_.get());
        }
        return ready_;
    }
    int port() const { return port_; }
    std::string root() const { return dir_.path() + "/root"; }

    // Runs a program with the server's engine and lock folder to its end; its exit
    // code, or -1 when it did not exit.
    int Run(const std::vector<std::string>& argv) const {
        const int status = Reap(SpawnChild(WithEngine(argv)));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A database file as the programs name it through this server.
    std::string Location(const std::string& file) const { return text::Format("127.0.0.1/%d:%s", port_, file.c_str()); }

    // Creates an empty database file on the server (a server is not asked to create
    // files at a path it was given, so the programs expect it made beforehand).
    bool CreateDatabase(const std::string& file) const {
        const std::string folder = file.substr(0, file.rfind('/'));
        ::mkdir(folder.c_str(), 0770);
        const std::string script = dir_ / ("create-" + std::to_string(++created_) + ".sql");
        WriteAll(script, "create database '" + Location(file) + "' user 'SYSDBA' password '" + kPassword + "';\n");
        return Run({kIsql, "-q", "-i", script}) == 0;
    }

    // Gives the installation in appDir a new database of its own on this server
    // (DB/SMSSERVER.FDB there); false when it cannot be created.
    bool ServeNewDatabase(const std::string& appDir) const {
        const std::string file = appDir + "/DB/SMSSERVER.FDB";
        UseFor(appDir, file);
        return CreateDatabase(file);
    }

    // Points the installation in appDir at file through this server, as SYSDBA.
    void UseFor(const std::string& appDir, const std::string& file) const {
        Installation inst(appDir);
        inst.Set("Database", "Location", Location(file));
        inst.Set("Database", "User", "SYSDBA");
        inst.Set("Database", "Password", kPassword);
    }

private:
    std::vector<std::string> WithEngine(std::vector<std::string> argv) const {
        argv.insert(argv.begin(), {"/usr/bin/env", "FIREBIRD=" + root(), "FIREBIRD_LOCK=" + root() + "/lock"});
        return argv;
    }

    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<TChildProcess> server_;
    bool ready_ = false;
    mutable int created_ = 0;
};

}  // namespace talvo::test
