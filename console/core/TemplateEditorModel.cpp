/*
 * Holds the reply templates of one kind while they are edited, and writes both kinds back to a
 * single XML file. Load fills the provider's list, Fields and StoreShown carry values between a
 * template and the panel, and the remaining methods change the list, the default mark and the
 * shown index. Entry 0 stands apart: it cannot be made the default through SetDefault and is left
 * out of what is saved. StoreShown writes to whichever entry is shown at that moment, so call it
 * before AddTemplate or Remove moves that index. SaveReplyTemplates joins the two editors' lists,
 * reading from disk a kind that has no editor.
 */
#include "console/core/TemplateEditorModel.h"

#include "core/Paths.h"
#include "core/Text.h"
#include "core/Utils.h"

namespace talvo::console {

std::vector<TemplateTag> TemplateTags(TTemplateType kind) {
    if (kind == ttDelivery)
        return {{"Recipient's phone number", TUtils::cTEMPLATE_PHONE_NUMBER},
                {"Recipient's name", TUtils::cTEMPLATE_NAME},
                {"SMS text", TUtils::cTEMPLATE_SMS_TEXT},
                {"SMS status", TUtils::cTEMPLATE_SMS_STATUS},
                {"SMS GUID", TUtils::cTEMPLATE_SMS_GUID}};
    return {{"Recipient's phone number", TUtils::cTEMPLATE_PHONE_NUMBER},
            {"SMS text", TUtils::cTEMPLATE_SMS_TEXT},
            {"SMS sender", TUtils::cTEMPLATE_SENDERID},
            {"SMS time", TUtils::cTEMPLATE_SMS_TIME}};
}

std::string BuiltInStatusText(int status) {
    return DefaultDeliveryStatusBySmsStatusType(static_cast<TSmsStatusType>(status));
}

std::string BuiltInCaptionText(int caption) {
    return DefaultJouranlFieldByType(static_cast<TJournalFieldsType>(caption));
}

// The comparison is exact, so a text of spaces alone does not count as built-in here, although
// StoreShown would replace it.
bool ShowsBuiltIn(const std::string& value, const std::string& builtIn) { return value.empty() || value == builtIn; }

std::string DeliveryTemplatesPath(const std::string& applicationPath) {
    return paths::IncludeTrailingPathDelimiter(applicationPath) + "Templates/DeliveryTemplates.xml";
}

bool TemplateEditorModel::Load(const std::string& fileName) {
    provider_.Templates().clear();
    loaded_ = true;
    // Tells a missing file from an unreadable one: only a file that exists and does not load is a
    // failure, so a first start with no file succeeds.
    const bool exists = paths::FileExists(fileName);
    const bool ok = provider_.LoadFromXmlFile(fileName, kind_ == ttIncoming ? tltIncoming : tltDelivery, true);
    loadFailed_ = exists && !ok;
    loadError_ = loadFailed_ ? provider_.LastError() : std::string();
    // Needs the freshly loaded list, as it looks for the default mark in it.
    shown_ = InitialIndex();
    return !loadFailed_;
}

std::string TemplateEditorModel::TabCaption(int index) const {
    if (index < 0 || index >= Count()) return std::string();
    const TemplatePtr& t = provider_.Templates()[static_cast<size_t>(index)];
    return t->GetIsDefault() ? "* " + t->GetTemplateName() : t->GetTemplateName();
}

// The last marked entry wins: marks on 1 and 3 give 3. With no mark, or an empty list, the result
// is 0.
int TemplateEditorModel::InitialIndex() const {
    int shown = 0;
    for (int i = 0; i < Count(); ++i)
        if (provider_.Templates()[static_cast<size_t>(i)]->GetIsDefault()) shown = i;
    return shown;
}

TemplateFields TemplateEditorModel::Fields(int index) const {
    TemplateFields f;
    if (index < 0 || index >= Count()) return f;
    const TemplatePtr& t = provider_.Templates()[static_cast<size_t>(index)];
    f.text = t->GetTemplateString();
    f.isDefault = t->GetIsDefault();
    if (kind_ == ttDelivery) {
        for (int i = 0; i < kStatusTextCount; ++i) {
            // Uses find so that reading does not insert an entry; a status the template lacks
            // comes back as an empty text.
            auto it = t->GetStatusesList().find(static_cast<TSmsStatusType>(i));
            f.statuses[static_cast<size_t>(i)] = it == t->GetStatusesList().end() ? std::string() : it->second;
        }
        for (int i = 0; i < kCaptionTextCount; ++i) {
            auto it = t->GetJournalFieldsList().find(static_cast<TJournalFieldsType>(i));
            f.captions[static_cast<size_t>(i)] = it == t->GetJournalFieldsList().end() ? std::string() : it->second;
        }
    }
    return f;
}

void TemplateEditorModel::StoreShown(const TemplateFields& f) {
    // A read-only entry keeps its content, and the upper bound covers an empty list, where the
    // shown index is 0.
    if (ReadOnly(shown_) || shown_ >= Count()) return;
    const TemplatePtr& t = provider_.Templates()[static_cast<size_t>(shown_)];
    t->SetTemplateString(f.text);
    t->SetIsDefault(f.isDefault);
    // Status texts and captions are stored for delivery templates only.
    if (kind_ != ttDelivery) return;
    // A cleared text is the built-in one.
    for (int i = 0; i < kStatusTextCount; ++i) {
        const std::string& v = f.statuses[static_cast<size_t>(i)];
        // Trimming only decides whether the text is blank; otherwise the value is stored as typed,
        // outer spaces included.
        t->GetStatusesList()[static_cast<TSmsStatusType>(i)] = text::Trim(v).empty() ? BuiltInStatusText(i) : v;
    }
    for (int i = 0; i < kCaptionTextCount; ++i) {
        const std::string& v = f.captions[static_cast<size_t>(i)];
        t->GetJournalFieldsList()[static_cast<TJournalFieldsType>(i)] = text::Trim(v).empty() ? BuiltInCaptionText(i) : v;
    }
}

TemplateEditorModel::NameCheck TemplateEditorModel::CheckNewName(const std::string& name) const {
    // AddTemplate trims in the same way, so the name checked here is the name that gets stored.
    const std::string trimmed = text::Trim(name);
    if (trimmed.empty()) return NameCheck::Empty;
    if (provider_.TemplateIndex(trimmed, kind_) >= 0) return NameCheck::Duplicate;
    return NameCheck::Ok;
}

// Does not test the name itself, so call CheckNewName first. The new template goes to the end of
// the list and becomes the shown one.
int TemplateEditorModel::AddTemplate(const std::string& name) {
    TemplatePtr t;
    if (kind_ == ttIncoming)
        t = std::make_shared<TIncomingTemplate>();
    else
        t = std::make_shared<TDeliveryTemplate>();
    t->FillWithDefaultData();
    // Set after the default data, so that the given name and the cleared mark have the last word.
    t->SetTemplateName(text::Trim(name));
    t->SetIsDefault(false);
    provider_.Templates().push_back(t);
    edited_ = true;
    shown_ = Count() - 1;
    return shown_;
}

bool TemplateEditorModel::CanSetDefault(int index) const {
    return index > 0 && index < Count() && !provider_.Templates()[static_cast<size_t>(index)]->GetIsDefault();
}

// Makes one entry the sole default among those from 1 on and returns the indexes whose mark
// changed, which are the tabs whose "* " prefix is out of date. With the default on 2,
// SetDefault(4) returns 2 and 4; repeating it returns an empty list. Index 0 or one out of range
// changes nothing.
std::vector<int> TemplateEditorModel::SetDefault(int index) {
    std::vector<int> changed;
    if (index <= 0 || index >= Count()) return changed;
    auto& list = provider_.Templates();
    for (int i = 1; i < Count(); ++i) {
        if (i != index && list[static_cast<size_t>(i)]->GetIsDefault()) {
            list[static_cast<size_t>(i)]->SetIsDefault(false);
            changed.push_back(i);
        }
    }
    if (!list[static_cast<size_t>(index)]->GetIsDefault()) {
        list[static_cast<size_t>(index)]->SetIsDefault(true);
        changed.push_back(index);
    }
    edited_ = true;
    return changed;
}

// Returns the index of the entry that lost its mark, or -1 when none had one.
int TemplateEditorModel::ClearDefault() {
    auto& list = provider_.Templates();
    edited_ = true;
    for (int i = 0; i < Count(); ++i) {
        if (list[static_cast<size_t>(i)]->GetIsDefault()) {
            list[static_cast<size_t>(i)]->SetIsDefault(false);
            return i;
        }
    }
    return -1;
}

int TemplateEditorModel::Remove(int index) {
    if (!CanRemove(index)) return shown_;
    auto& list = provider_.Templates();
    list.erase(list.begin() + index);
    edited_ = true;
    // Keeps the shown index on the same template where possible. Showing 3 and removing 1 gives 2,
    // the same template one place lower; showing and removing 4 of five entries gives 3.
    if (index == shown_) {
        // The one now at its place, or the one before when it was the last.
        if (shown_ >= Count()) shown_ = Count() - 1;
        if (shown_ < 0) shown_ = 0;
    } else if (index < shown_) {
        --shown_;
    }
    return shown_;
}

std::vector<TemplatePtr> TemplateEditorModel::UserTemplates() const {
    const auto& list = provider_.Templates();
    // Without this check an empty list would make begin() + 1 run past the end. The result shares
    // the template objects with the editor instead of copying them.
    if (list.size() <= 1) return {};
    return std::vector<TemplatePtr>(list.begin() + 1, list.end());
}

TemplateSaveResult SaveReplyTemplates(const std::string& fileName, const TemplateEditorModel* delivery,
                                      const TemplateEditorModel* incoming, bool overwriteIncomplete,
                                      std::string& error) {
    error.clear();
    // With no edits in either editor the file is not touched.
    if (!(delivery && delivery->Edited()) && !(incoming && incoming->Edited())) return TemplateSaveResult::NothingToSave;
    const bool exists = paths::FileExists(fileName);
    bool incomplete = (delivery && delivery->LoadFailed()) || (incoming && incoming->LoadFailed());
    // The kinds whose section was never opened come from the file as it is now.
    auto fromFile = [&](const TemplateEditorModel* editor, TTemplateLoadType kind) {
        if (editor) return editor->UserTemplates();
        TTemplateProvider p;
        if (!p.LoadFromXmlFile(fileName, kind, false) && exists) {
            incomplete = true;
            if (error.empty()) error = p.LastError();
        }
        return p.Templates();
    };
    TTemplateProvider out;
    out.AddTemplatesList(fromFile(delivery, tltDelivery));
    out.AddTemplatesList(fromFile(incoming, tltIncoming));
    // Tested only after both calls above, because either may set the flag. Writing now would drop
    // the templates that could not be read, so the caller has to agree by passing
    // overwriteIncomplete.
    if (incomplete && !overwriteIncomplete) {
        // An error from reading the file just now is kept; otherwise the delivery editor's load
        // error comes before the incoming one's.
        if (error.empty()) error = delivery && delivery->LoadFailed() ? delivery->LoadError() : incoming ? incoming->LoadError() : "";
        return TemplateSaveResult::SourceIncomplete;
    }
    // The folder may not exist before the first save.
    paths::ForceDirectories(paths::ExtractFilePath(fileName));
    if (!out.SaveToXmlFile(fileName)) {
        error = out.LastError();
        return TemplateSaveResult::Failed;
    }
    return TemplateSaveResult::Saved;
}

}  // namespace talvo::console
