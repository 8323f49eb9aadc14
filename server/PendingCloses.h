#pragma once
// What relaygate must not forget across a stop or a crash: the closes that a
// database outage kept from being written. An SMS the gateway took whose row could
// not be marked sent, and a reply the mail server took whose row could not be
// removed from the queue, would otherwise go a second time after a restart. They
// are kept in a small file of the run folder (Relaygate.pending), written only
// when a close fails and again when one of them is finally written; the send
// passes apply them before anything else, also after a restart.
//
// The file holds ids and counts only, no text of anyone's. Main thread (the ticks).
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
        bool operator==(const HandOver&) const = default;
    };

    // Reads what the file holds; an empty name keeps everything in memory only.
    explicit PendingCloses(std::string fileName);

    // By HISTORY id.
    const std::map<int32_t, HandOver>& HandOvers() const { return handOvers_; }
    void KeepHandOver(int32_t id, const HandOver& handOver);
    void ForgetHandOver(int32_t id);

    // By response_queue id.
    const std::set<int32_t>& RepliesSent() const { return repliesSent_; }
    void KeepReplySent(int32_t id);
    void ForgetRepliesSent(const std::set<int32_t>& ids);

    const std::string& FileName() const { return fileName_; }

private:
    void Load();
    // Writes the file anew (removes it when nothing is pending); a failure is logged
    // once until a write succeeds, and what is pending stays in memory.
    void Save();

    std::string fileName_;
    std::map<int32_t, HandOver> handOvers_;
    std::set<int32_t> repliesSent_;
    bool saveFailed_ = false;
};

}  // namespace talvo
