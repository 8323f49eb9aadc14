#pragma once
// The lines a program writes for the console's log panel (table MESSAGES), held in
// memory and written together: a commit per line would cost the database a
// transaction for every event. Any thread may add a line; the thread that owns the
// connection flushes at the end of each tick and before it disconnects.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "core/DateTime.h"
#include "core/ThreadAnnotations.h"
#include "data/fb/Firebird.h"

namespace talvo {

class PanelMessages {
public:
    // Lines held while the database cannot be written. The oldest go first: the
    // newest lines carry the services' current state (the console's indicators).
    static constexpr size_t kMaxHeldWhileFailing = 1000;
    // Lines held between two flushes of a working database: one tick's lines fit
    // many times over, yet memory stays bounded when no flush comes.
    static constexpr size_t kMaxHeld = 50000;

    // Keeps a line with the time it was said (the row's date_time).
    void Add(const std::string& text, bool showInPanel, TDateTime said = datetime::Now()) EXCLUDES(lock_);

    // Writes every held line, in the order said, in one transaction on att (with a
    // line on the lines dropped before them, when some were). True when all were
    // written (or none were held); otherwise the lines stay for the next flush,
    // within kMaxHeldWhileFailing, and error tells why.
    bool Flush(fb::Attachment& att, std::string& error) EXCLUDES(flushLock_, lock_);

    // Takes over the lines and the dropped count of another writer (a connection
    // that replaces another); its lines come first.
    void TakeOver(PanelMessages& previous) EXCLUDES(lock_, previous.lock_);

    // The lines cannot be written now (no connection): they are held as after a
    // failed flush, within kMaxHeldWhileFailing, until a flush succeeds.
    void Unwritable() EXCLUDES(lock_);
    // The last flush failed (none has succeeded since).
    bool Failing() const EXCLUDES(lock_);
    size_t Held() const EXCLUDES(lock_);
    uint64_t Dropped() const EXCLUDES(lock_);

    // The line that tells the console how many lines an outage cost.
    static std::string DroppedLine(uint64_t count);

private:
    struct Line {
        std::string text;
        bool showInPanel = true;
        TDateTime said = 0;
    };

    // Drops the oldest lines beyond limit.
    void TrimTo(size_t limit) REQUIRES(lock_);

    Mutex flushLock_;  // one flush at a time keeps the batches in order
    mutable Mutex lock_;
    std::deque<Line> lines_ GUARDED_BY(lock_);
    uint64_t dropped_ GUARDED_BY(lock_) = 0;
    TDateTime lastDropped_ GUARDED_BY(lock_) = 0;
    bool failing_ GUARDED_BY(lock_) = false;
};

}  // namespace talvo
