#pragma once
// What the modem driver must remember across restarts, in a small INI file of the
// run folder (replaced whole by each write, so that a power cut leaves the earlier
// file or the new one): the modems refused for a wrong PIN and the PINs sent without
// a clear answer (so that a restart never spends another of the SIM's tries), the
// day each modem last queued its periodic SMS, the outcome of sends whose recording
// has not succeeded (so that they are recorded, not sent again), and how far the send
// of a still queued row got (also a part in the modem's hands whose answer is awaited),
// and the modem's slots whose message was saved but not deleted yet.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/IniFile.h"
#include "modem/ModemController.h"
#include "modem/ModemTables.h"

namespace talvo::modem {

class ModemgateState {
public:
    static constexpr const char* kFileName = "Modemgate.state";

    // The run folder is the group's: only a file of our own is read, and a name
    // planted there is replaced by the next write.
    explicit ModemgateState(const std::string& fileName);

    // Earlier installations kept the file in the installation's folder, where the
    // account may only write it over in place. While fileName holds no file of our
    // own, the former file's content (a file of our own, never through a link) is
    // written there; when it holds one, the PINs refused or sent without a clear
    // answer that only the former file remembers are added to it. The former file
    // stays: it is root's to remove.
    static void TakeOver(const std::string& former, const std::string& fileName);

    // The PIN is kept only as a digest. A refusal holds for the same port, SIM and
    // PIN; every PIN a SIM refused is remembered (the latest few a port).
    void RememberWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin);
    bool IsWrongPIN(const std::string& port, const std::string& iccid, const std::string& pin) const;
    // A PIN about to go to the SIM; forgotten once the SIM's answer is clear. A PIN
    // still remembered went without a clear answer (silence, a plain ERROR).
    void RememberPINSent(const std::string& port, const std::string& iccid, const std::string& pin);
    bool IsPINSent(const std::string& port, const std::string& iccid, const std::string& pin) const;
    void ForgetPINSent(const std::string& port);

    // "yyyy-mm-dd" of the last periodic SMS queued by the modem on port, or "".
    std::string PeriodicDay(const std::string& port) const;
    void SetPeriodicDay(const std::string& port, const std::string& day);

    // The outcome of a send, kept before it is recorded and until its recording
    // succeeds: sent (the references of its parts) or failed for good (its part
    // count). Keeping it ends the row's send progress.
    void KeepUnrecorded(const SendAttempt& attempt);
    std::optional<SendAttempt> Unrecorded(int32_t modemSMSID) const;
    void ClearUnrecorded(int32_t modemSMSID);
    std::vector<int32_t> UnrecordedIDs() const;

    // How far the send of a still queued row got, so that a restart sends only the
    // parts that did not go.
    void SetSendProgress(int32_t modemSMSID, const TSendProgress& progress);
    std::optional<TSendProgress> SendProgress(int32_t modemSMSID) const;
    void ClearSendProgress(int32_t modemSMSID);

    // A slot whose message was saved (or report applied) and is not deleted yet, with
    // a digest of the PDU read there: found again, even after a restart, it is
    // deleted, not saved again.
    struct SavedSlot {
        std::string storage;
        int index = 0;
        std::string digest;
        static SavedSlot Of(const TEquipmentID& id);
        bool SameSlot(const TEquipmentID& id) const { return storage == id.storage && index == id.index; }
    };
    // All of a port's saved slots, written whole (also none).
    void SetSavedInModem(const std::string& port, const std::vector<SavedSlot>& slots);
    std::vector<SavedSlot> SavedInModem(const std::string& port) const;

private:
    // The PIN is kept only as a digest of port, SIM and PIN.
    void RememberPIN(const char* section, const std::string& port, const std::string& iccid, const std::string& pin,
                     bool keepOthers);
    static void MergeRefusals(const std::string& former, const std::string& fileName);
    bool IsRememberedPIN(const char* section, const std::string& port, const std::string& iccid,
                         const std::string& pin) const;

    mutable std::mutex lock_;
    TIniFile ini_;
};

}  // namespace talvo::modem
