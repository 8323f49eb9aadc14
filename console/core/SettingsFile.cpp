/*
 * Keeps the settings a console holds in step with their file through a three-way merge of the
 * edited profile, a base that records the file as last known, and the file as it is now. Open and
 * the constructor set up the profile and its base, Refresh takes in outside changes, and Save does
 * so under a file lock before it writes. Whatever differs from the base counts as changed by this
 * console, so the base may move on only together with the profile.
 */
#include "console/core/SettingsFile.h"

#include "console/core/ConsoleEnv.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"

namespace talvo::console {

SettingsFile SettingsFile::Open(const std::string& applicationPath) {
    std::shared_ptr<IXMLProfileType> profile = LoadSettingsProfile(applicationPath);
    // Before any getter writes a default into it.
    std::shared_ptr<IXMLProfileType> base = CopyProfile(*profile);
    return SettingsFile(std::move(profile), std::move(base));
}

SettingsFile::SettingsFile(std::shared_ptr<IXMLProfileType> profile) : profile_(std::move(profile)) {
    try {
        base_ = Loadprofile(profile_->Get_Path());
    } catch (const std::exception&) {
        // Without a readable file the profile is its own base, so nothing in it counts as changed
        // yet.
        base_ = CopyProfile(*profile_);
    }
}

void SettingsFile::Refresh() {
    const std::string path = profile_->Get_Path();
    if (!paths::FileExists(path)) return;
    try {
        // The old base has to stay after a conflict: measured against the new one, the file's
        // change would no longer be seen, and the next save would overwrite it.
        std::shared_ptr<IXMLProfileType> file = Loadprofile(path);
        // Settings changed both here (not saved yet) and there stay as they are
        // here; the next save says so.
        if (MergeProfileChanges(*profile_, *base_, *file).empty()) base_ = std::move(file);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot read the settings again: ") + e.what(), llError);
    }
}

SettingsFile::SaveResult SettingsFile::Save(std::shared_ptr<IXMLProfileType> edited) {
    // The edited profile takes over before the lock is tried, so after a failed save the console
    // still holds the edits and can save again.
    if (edited && edited != profile_) {
        edited->Set_Path(profile_->Get_Path());
        profile_ = std::move(edited);
    }
    const std::string path = profile_->Get_Path();
    SaveResult r;
    // Read, merge and write under the file's lock: a save of another member's console
    // in between would otherwise be merged away, and a reader meet half a file.
    const ProfileFileLock lock(path, ProfileFileLock::Exclusive);
    if (lock.TimedOut()) {
        r.outcome = SaveResult::Failed;
        r.text = text::Format(_("The settings were not saved: another program has been saving %s for more than %d "
                                "seconds. Try again.")
                                  .c_str(),
                              path.c_str(), static_cast<int>(ProfileFileLock::kWait.count()));
        ProgramLogMessage("Cannot save the settings: another program has been saving " + path + " for too long",
                          llError);
        return r;
    }
    std::shared_ptr<IXMLProfileType> file;
    try {
        // A missing file leaves the pointer null: there is nothing to merge, and the profile is
        // written out whole.
        if (paths::FileExists(path)) file = Loadprofile(path);
    } catch (const std::exception& e) {
        r.outcome = SaveResult::Failed;
        r.text = text::Format(_("The settings were not saved: %s cannot be read (%s).").c_str(), path.c_str(),
                              e.what());
        ProgramLogMessage("Cannot save the settings: " + path + " cannot be read: " + e.what(), llError);
        return r;
    }
    if (file) {
        // With 24 in the base and 48 in the file, a profile still at 24 takes the 48, while one
        // set to 12 is a conflict.
        r.conflicts = MergeProfileChanges(*profile_, *base_, *file);
        if (!r.conflicts.empty()) {
            // Refills the profile object in place, so whoever shares the pointer sees the file's
            // settings too.
            ReplaceProfileSettings(*profile_, *file);
            base_ = std::move(file);
            r.outcome = SaveResult::Refused;
            const std::string names = text::Join(r.conflicts, ", ");
            r.text = text::Format(_("The settings were not saved: %s was changed since the console read it, in "
                                    "settings changed here too (%s). The console now holds the settings of the "
                                    "file; make your changes again.")
                                      .c_str(),
                                  paths::ExtractFileName(path).c_str(), names.c_str());
            ProgramLogMessage("Settings not saved: " + path + " was changed meanwhile in " + names, llError);
            return r;
        }
        // Has to be compared before the move below, which leaves file empty.
        const bool same = SameProfileSettings(*profile_, *file);
        base_ = std::move(file);
        if (same) return r;  // Unchanged
    }
    // If writing fails, base_ is the file as just read, so this console's edits still count as
    // changes at the next save.
    try {
        profile_->SaveProfile(path);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot save the settings: ") + e.what(), llError);
        r.outcome = SaveResult::Failed;
        r.text = SaveFailureText(path, e.what());
        return r;
    }
    // A copy and not the same pointer, since later edits of the profile must not reach the base.
    base_ = CopyProfile(*profile_);
    r.outcome = SaveResult::Saved;
    return r;
}

}  // namespace talvo::console
