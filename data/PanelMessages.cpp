/*
 * Buffers log lines in a deque under one mutex and writes them to MESSAGES in batches. Flush swaps
 * the deque out, inserts with that mutex released so adding never waits for the database, and on
 * an exception puts the batch back in front. Trimming discards from the front and counts the loss,
 * which the next successful batch reports as a row of its own. A failure flag selects the smaller
 * size limit.
 */
#include "data/PanelMessages.h"

#include <exception>
#include <memory>
#include <utility>

#include "core/Text.h"

namespace talvo {

void PanelMessages::Add(const std::string& text, bool showInPanel, TDateTime said) {
    LockGuard<Mutex> g(lock_);
    lines_.push_back({text, showInPanel, said});
    TrimTo(failing_ ? kMaxHeldWhileFailing : kMaxHeld);
}

void PanelMessages::TrimTo(size_t limit) {
    while (lines_.size() > limit) {
        // Ends up as the time of the newest line dropped, which dates the count row in Flush.
        lastDropped_ = lines_.front().said;
        lines_.pop_front();
        ++dropped_;
    }
}

std::string PanelMessages::DroppedLine(uint64_t count) {
    return text::Format("%llu messages for the log were dropped while the database was not available",
                        static_cast<unsigned long long>(count));
}

bool PanelMessages::Flush(fb::Attachment& att, std::string& error) {
    LockGuard<Mutex> f(flushLock_);
    std::deque<Line> batch;
    uint64_t dropped = 0;
    TDateTime lastDropped = 0;
    {
        LockGuard<Mutex> g(lock_);
        batch.swap(lines_);
        dropped = dropped_;
        lastDropped = lastDropped_;
    }
    // Drops alone still need a transaction, since their count has to be written.
    if (batch.empty() && dropped == 0) return true;
    try {
        fb::Transaction tx(att, fb::TxKind::ReadCommittedNoWait);
        std::unique_ptr<fb::Attachment::Prepared> insert =
            att.Prepare(tx, "insert into MESSAGES (date_time, text, show_in_panel) values (?, ?, ?);");
        auto write = [&](TDateTime said, const std::string& text, bool showInPanel) {
            fb::Params p;
            p.Add(fb::Timestamp{said}).Add(text).Add(showInPanel);
            insert->Execute(tx, p);
        };
        // The dropped lines came before the ones kept, so the count is said first.
        if (dropped > 0) write(lastDropped, DroppedLine(dropped), true);
        for (const Line& l : batch) write(l.said, l.text, l.showInPanel);
        insert.reset();
        tx.Commit();
    } catch (const std::exception& e) {
        error = e.what();
        LockGuard<Mutex> g(lock_);
        // Lines said during the attempt stay behind the ones it held.
        for (auto it = batch.rbegin(); it != batch.rend(); ++it) lines_.push_front(std::move(*it));
        failing_ = true;
        // With 900 lines put back and 300 added meanwhile, the oldest 200 go. They add to
        // dropped_, which a failed attempt leaves unreduced.
        TrimTo(kMaxHeldWhileFailing);
        return false;
    }
    LockGuard<Mutex> g(lock_);
    // If 5 were reported and 2 more fell meanwhile, 7 - 5 leaves 2.
    dropped_ -= dropped;  // drops during the attempt are told by the next flush
    failing_ = false;
    return true;
}

void PanelMessages::TakeOver(PanelMessages& previous) {
    if (&previous == this) return;
    std::deque<Line> lines;
    uint64_t dropped = 0;
    TDateTime lastDropped = 0;
    bool failing = false;
    {
        // The two locks are taken in turn, never together, so opposite takeovers cannot deadlock.
        LockGuard<Mutex> g(previous.lock_);
        lines.swap(previous.lines_);
        dropped = std::exchange(previous.dropped_, 0);
        lastDropped = previous.lastDropped_;
        failing = std::exchange(previous.failing_, false);
    }
    LockGuard<Mutex> g(lock_);
    for (Line& l : lines_) lines.push_back(std::move(l));
    lines_.swap(lines);
    dropped_ += dropped;
    // The time counts only when drops came with it, and the later one wins.
    if (dropped > 0 && lastDropped > lastDropped_) lastDropped_ = lastDropped;
    failing_ = failing_ || failing;
    TrimTo(failing_ ? kMaxHeldWhileFailing : kMaxHeld);
}

void PanelMessages::Unwritable() {
    LockGuard<Mutex> g(lock_);
    failing_ = true;
    TrimTo(kMaxHeldWhileFailing);
}

bool PanelMessages::Failing() const {
    LockGuard<Mutex> g(lock_);
    return failing_;
}

size_t PanelMessages::Held() const {
    LockGuard<Mutex> g(lock_);
    return lines_.size();
}

uint64_t PanelMessages::Dropped() const {
    LockGuard<Mutex> g(lock_);
    return dropped_;
}

}  // namespace talvo
