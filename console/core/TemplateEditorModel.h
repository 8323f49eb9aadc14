#pragma once
// The reply template editor of the settings dialog without its widgets: the
// templates of one kind (delivery or incoming) with the built-in default at
// position 0, the template shown, new names, default marks, removal and the
// writing of DeliveryTemplates.xml.
#include <array>
#include <string>
#include <vector>

#include "messages/TemplateProvider.h"

namespace talvo::console {

inline constexpr int kStatusTextCount = 7;   // tpDeliveredUpstream .. tpWaitingForSending
inline constexpr int kCaptionTextCount = 4;  // tpDateField .. tpRecipientsNameField

// What the editing controls hold for one template. Status texts and captions as
// typed: empty (or the built-in text) means the built-in text.
struct TemplateFields {
    std::string text;
    std::array<std::string, kStatusTextCount> statuses{};
    std::array<std::string, kCaptionTextCount> captions{};
    bool isDefault = false;
    bool operator==(const TemplateFields&) const = default;
};

// The tag buttons of a template kind, in their order: the caption and the tag it
// inserts. They offer exactly the tags the server fills for that kind of reply.
struct TemplateTag {
    const char* caption;
    const char* tag;
};
std::vector<TemplateTag> TemplateTags(TTemplateType kind);

// The built-in texts shown in grey where a template keeps the default wording.
std::string BuiltInStatusText(int status);
std::string BuiltInCaptionText(int caption);
// A field shows the built-in text (grey, italic) when empty or equal to it.
bool ShowsBuiltIn(const std::string& value, const std::string& builtIn);

class TemplateEditorModel {
public:
    explicit TemplateEditorModel(TTemplateType kind) : kind_(kind) {}

    // Reads the templates of this kind with the built-in default first. False
    // when the file exists but could not be read completely (LoadError says why);
    // a missing file is no failure.
    bool Load(const std::string& fileName);
    bool LoadFailed() const { return loadFailed_; }
    const std::string& LoadError() const { return loadError_; }
    bool Loaded() const { return loaded_; }

    TTemplateType Kind() const { return kind_; }
    int Count() const { return static_cast<int>(provider_.Templates().size()); }
    // Templates besides the built-in one.
    bool HasTemplates() const { return Count() > 1; }
    // "* <name>" for the template marked default, else the name.
    std::string TabCaption(int index) const;
    // The template shown after loading: the last one marked default, else 0.
    int InitialIndex() const;
    bool ReadOnly(int index) const { return index <= 0; }

    int Shown() const { return shown_; }
    void SetShown(int index) { shown_ = index; }
    TemplateFields Fields(int index) const;
    // Stores the controls' values into the shown template (not the built-in one).
    void StoreShown(const TemplateFields& fields);

    enum class NameCheck { Ok, Empty, Duplicate };
    NameCheck CheckNewName(const std::string& name) const;
    // A template with the default content under the trimmed name, appended and
    // shown; its index.
    int AddTemplate(const std::string& name);

    bool CanSetDefault(int index) const;
    bool CanRemove(int index) const { return index > 0 && index < Count(); }
    // Marks the template default and clears the mark of the others (position 1
    // and above); the indexes whose captions changed.
    std::vector<int> SetDefault(int index);
    // Clears the mark of the kind's default template; the index whose caption changed (-1: none).
    int ClearDefault();
    // Deletes the template; the template shown afterwards.
    int Remove(int index);

    bool Edited() const { return edited_; }
    void MarkEdited() { edited_ = true; }

    // The templates without the built-in one, for writing.
    std::vector<TemplatePtr> UserTemplates() const;
    TTemplateProvider& Provider() { return provider_; }

private:
    TTemplateType kind_;
    TTemplateProvider provider_;
    int shown_ = 0;
    bool loaded_ = false;
    bool loadFailed_ = false;
    std::string loadError_;
    bool edited_ = false;
};

enum class TemplateSaveResult {
    NothingToSave,  // no template was edited: the file is not touched
    Saved,
    SourceIncomplete,  // the file could not be read completely: not written unless forced
    Failed,
};

// Writes the delivery and then the incoming templates to the file when either
// editor was edited. An editor that is null (its section never opened) keeps the
// file's templates of its kind. A file that could not be read completely is
// written over only with overwriteIncomplete.
TemplateSaveResult SaveReplyTemplates(const std::string& fileName, const TemplateEditorModel* delivery,
                                      const TemplateEditorModel* incoming, bool overwriteIncomplete,
                                      std::string& error);

// <AppDir>Templates/DeliveryTemplates.xml
std::string DeliveryTemplatesPath(const std::string& applicationPath);

}  // namespace talvo::console
