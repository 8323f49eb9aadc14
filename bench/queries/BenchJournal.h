#pragma once
// The journal the query benchmarks share: one million rows (or
// TALVO_BENCH_JOURNAL_ROWS, a multiple of 4, for a quick look); half of them
// belong to the heavy user, the rest to 1,000 others; every request (GUID) has two
// rows. Built once per run in a temporary installation (a few minutes).
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/JournalSeed.h"
#include "core/Crypto.h"
#include "server/QueryRequests.h"
#include "server/Replies.h"
#include "server/RoadRig.h"

namespace talvo::bench {

inline constexpr int kJournalUsers = 1000;
inline const std::string kHeavy = "heavy@example.com";

inline int JournalRows() {
    static const int rows = [] {
        const char* env = std::getenv("TALVO_BENCH_JOURNAL_ROWS");
        return env ? std::atoi(env) : 1000000;
    }();
    return rows;
}

class CountingReplies : public Replies {
public:
    using Replies::Replies;
    bool PutToResponseQueue(const std::string& text, const std::string&, const std::string&, const std::string&,
                            const std::string&, bool, const OwedReply&) override {
        if (!text.empty()) ++queued;
        return true;
    }
    int64_t queued = 0;
};

struct Journal {
    Journal() {
        std::filesystem::create_directories(rig.app.path() + "/Templates");
        for (const char* page : {"LightBlue.html", "Report.html"})
            std::filesystem::copy_file(std::string(TALVO_SOURCE_DIR) + "/templates/" + page,
                                       rig.app.path() + "/Templates/" + page);
        SeedUsers(rig.db, kHeavy, kJournalUsers);
        SeedJournal(rig.db, kHeavy, kJournalUsers, JournalRows(),
                    TCryptoUtils::EncryptText("A journal text of ordinary length", rig.PassPhrase()));
    }

    test::RoadRig rig;
    CountingReplies replies{rig};
    QueryRequests queries{rig, replies, [](const std::string&) { return true; }, rig.app.path()};
};

// Made on first use and kept for the run.
inline Journal& TheJournal() {
    static Journal journal;
    return journal;
}

}  // namespace talvo::bench
