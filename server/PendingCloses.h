#pragma once
// What relaygate must not forget across a stop or a crash: the closes that a
// database outage kept from being written. An SMS the gateway took whose row could
// not be marked sent, and a reply the mail server took whose row could not be
// removed from the queue, would otherwise go a second time after a restart. They
// are kept in a small file of the run folder (Relaygate.pending), written only
// when a close fails and again when one of them is finally written; the send
// passes apply them before anything else, also after a restart.
//
// A kept close is believed only for the database and the row it was written for:
// the file names the database (FBConnection::DatabaseIdentity) and each line what
// its row was (FBConnection::HistoryRowMark, ResponseRowMark). A restored database
// winds its generators back and a new one starts them again, so the same id may
// name a row that never went anywhere; a file or line that does not match is set
// aside (logged, never applied) and the row is sent as any other.
//
// The file holds ids, counts and digests only, no text of anyone's. Main thread
// (the ticks).
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace talvo {

class PendingCloses {
public:
    static constexpr const char* kFileName = "Relaygate.pending";

    // The outcome of a hand-over to the gateway, as its close writes it.
    struct HandOver {
        bool successful = false;
        int32_t deliveryStatus = 0;  // 0: none to write
        int32_t smsCount = 0;        // the parts charged
        bool owesReply = false;
        std::string row;  // what the row was when its close failed
        bool operator==(const HandOver&) const = default;
    };

    // Reads what the file holds; an empty name keeps everything in memory only. A
    // file that names no database (written by an earlier version) is set aside at
    // once.
    explicit PendingCloses(std::string fileName);

    // Whether the kept closes may be applied to the database of this identity, and
    // the closes kept from now on belong to it. Closes kept for another database are
    // set aside first (logged, the file moved aside, never applied). False while the
    // identity is unknown (empty) and closes are kept: they may name rows of the
    // database connected now, so nothing may be sent or applied yet.
    bool ForDatabase(const std::string& identity);
    // Grows whenever kept closes are set aside for their database: those who copied
    // them drop their copies.
    uint64_t Generation() const { return generation_; }

    // By HISTORY id.
    const std::map<int32_t, HandOver>& HandOvers() const { return handOvers_; }
    void KeepHandOver(int32_t id, const HandOver& handOver);
    void ForgetHandOver(int32_t id);
    // The row of the kept close is not the one it was written for: logged, forgotten.
    void SetAsideHandOver(int32_t id);

    // By response_queue id: what the row was when its removal failed.
    const std::map<int32_t, std::string>& RepliesSent() const { return repliesSent_; }
    void KeepReplySent(int32_t id, const std::string& row);
    void ForgetRepliesSent(const std::set<int32_t>& ids);
    // The same as SetAsideHandOver for a reply: it is sent as any other.
    void SetAsideReplySent(int32_t id);

    const std::string& FileName() const { return fileName_; }

private:
    void Load();
    // Writes the file anew (removes it when nothing is pending); a failure is logged
    // once until a write succeeds, and what is pending stays in memory.
    void Save();
    // Every kept close set aside, logged: the file moved aside. For the database of
    // this identity, or for naming none when it is empty.
    void SetAsideAll(const std::string& otherDatabase);
    // The name of the file is taken by something that is not our own regular file
    // (a folder, a link, a FIFO someone planted): moved aside or removed, logged;
    // false when nothing was in the way or it could not be cleared.
    bool ClearPlantedName();

    std::string fileName_;
    std::string database_;   // the identity the kept closes belong to; empty: not known
    uint64_t generation_ = 0;
    std::map<int32_t, HandOver> handOvers_;
    std::map<int32_t, std::string> repliesSent_;
    bool saveFailed_ = false;
    bool waitTold_ = false;  // the wait for the database's identity is logged
};

}  // namespace talvo
