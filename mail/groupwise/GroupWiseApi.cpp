/*
 * Keeps the one session factory a client backend has installed and makes sessions from it, with
 * one mutex guarding the access.
 */
#include "mail/groupwise/GroupWiseApi.h"

#include <mutex>

namespace talvo::gw {

namespace {

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}

// A function's static is built on first use, so a backend may register while other statics are
// still being set up.
SessionFactory& Registered() {
    static SessionFactory factory;
    return factory;
}

}  // namespace

void RegisterClient(SessionFactory factory) {
    std::lock_guard<std::mutex> g(RegistryLock());
    Registered() = std::move(factory);
}

bool Available() {
    std::lock_guard<std::mutex> g(RegistryLock());
    return static_cast<bool>(Registered());
}

std::shared_ptr<Session> CreateSession() {
    SessionFactory factory;
    {
        std::lock_guard<std::mutex> g(RegistryLock());
        // Copied so that the factory runs without the lock; calling RegisterClient from inside it
        // would otherwise deadlock.
        factory = Registered();
    }
    if (!factory)
        throw Error("GroupWise client is not available: no GroupWise client exists on this system "
                    "(GroupWise mailboxes can be reached with the IMAP4/SMTP connection type)",
                    "EOleSysError");
    auto session = factory();
    if (!session) throw Error("GroupWise client did not create a session", "EOleSysError");
    return session;
}

}  // namespace talvo::gw
