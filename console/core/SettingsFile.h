#pragma once
// settings.xml as the console holds it: the one profile its dialogs edit, and the
// file as it was last read. A value changed in the file meanwhile (by hand, or by
// another member's console) is brought in before the dialogs show the profile and
// before every save, so that a save writes only what this console changed; when
// both changed the same setting, the save is refused and says which.
#include <memory>
#include <string>
#include <vector>

#include "core/Profile.h"

namespace talvo::console {

class SettingsFile {
public:
    // settings.xml of the installation, made with the defaults when missing.
    static SettingsFile Open(const std::string& applicationPath);
    // A profile loaded from its path (Get_Path); what it holds beyond the file there
    // counts as this console's changes.
    explicit SettingsFile(std::shared_ptr<IXMLProfileType> profile);

    const std::shared_ptr<IXMLProfileType>& Profile() const { return profile_; }

    // Reads the file again and takes what changed there and not here. A file that
    // cannot be read changes nothing (it is logged).
    void Refresh();

    struct SaveResult {
        enum Outcome {
            Saved,      // the file holds this console's changes now
            Unchanged,  // nothing of this console's to write
            Refused,    // the file changed a setting this console changed too
            Failed,     // the file could not be read or written
        } outcome = Unchanged;
        std::string text;                    // for the user, translated (Refused, Failed)
        std::vector<std::string> conflicts;  // Refused: the settings ("group/name")
        bool Written() const { return outcome == Saved; }
        bool Kept() const { return outcome == Saved || outcome == Unchanged; }
    };
    // Brings in the file's changes and writes the profile. `edited` is the profile a
    // dialog edited: this one, or one imported there, which takes its place. A
    // refused save writes nothing, and the console then holds the file's settings.
    SaveResult Save(std::shared_ptr<IXMLProfileType> edited = nullptr);

private:
    SettingsFile(std::shared_ptr<IXMLProfileType> profile, std::shared_ptr<IXMLProfileType> base)
        : profile_(std::move(profile)), base_(std::move(base)) {}

    std::shared_ptr<IXMLProfileType> profile_;
    std::shared_ptr<IXMLProfileType> base_;  // the file as last read or written; never read through getters
};

}  // namespace talvo::console
