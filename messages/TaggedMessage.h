#pragma once
// Requests written as plain text with tags of the form "@@token value@@".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace talvo {

enum TTaggedMessageType : int32_t {
    tmtUnknown = 0,
    tmtSMS = 1,
    tmtJournalRequest = 2,
    tmtDiscussionThredRequest = 3,
    tmtScheduledSmsListRequest = 4,
    tmtScheduledSmsCommand = 5,
};

// Scoped: the reply templates have a member of the same name (ttDelivery).
enum class TTagType : int32_t {
    ttUnknown = 0,
    ttRecipients = 1,
    ttDelivery = 2,
    ttJournal = 3,
    ttDiscussionThreadRequest = 4,
    ttFromDate = 5,
    ttToDate = 6,
    ttText = 7,
    ttSubjectAsText = 8,
    ttNoSuccessResponse = 9,
    ttNoResponse = 10,
    ttSendDate = 11,
    ttScheduledSmsListRequest = 12,
    ttScheduledSmsCommand = 13,
    ttNewSendDate = 14,
    ttDelete = 15,
    ttPutOnHold = 16,
    ttRelease = 17,
};

struct TTokenEntry {
    TTagType tagType = TTagType::ttUnknown;
    std::string data;
};

struct TTagsRecipient {
    std::string phoneNumber;
    std::string name;  // tags never fill it
    bool operator==(const TTagsRecipient&) const = default;
};

class TTaggedMessage {
public:
    TTaggedMessage() = default;
    // Parses the text at once; the subject serves the subject-as-text tag.
    TTaggedMessage(const std::string& text, const std::string& subject);

    TTaggedMessageType Parsing(const std::string& text);

    // 1-based position of the next "@@" at or after the 1-based offset, with the
    // tag length 2; 0 and length 0 when there is none.
    static size_t GetTagPosition(std::string_view text, size_t offset, size_t& tagLength);
    static TTokenEntry GetTokenEntry(std::string_view tagText);
    // The leading run of ASCII letters.
    static std::string GetTokenFromText(std::string_view tagText);
    static TTagType GetTokenID(std::string_view token);
    // 1 yes, 0 no, -1 neither.
    static int IsYesNoValue(std::string_view value);
    static std::vector<TTagsRecipient> GetRecipients(std::string_view value);
    // 1-based position of the first "," when there is one, else of the first ";", else 0.
    static size_t GetRecipientDelimiterPosition(std::string_view value);

    TTaggedMessageType MessageType() const { return fMessageType; }
    const std::vector<TTagsRecipient>& Recipients() const { return fRecipients; }
    const std::string& OriginalText() const { return fOriginalText; }
    const std::string& BodyText() const { return fBodyText; }
    bool WithDelivery() const { return fWithDelivery; }
    const std::string& Subject() const { return fSubject; }
    int32_t MailCountInSms() const { return fMailCountInSms; }
    bool AutoJournal() const { return fAutoJournal; }
    int32_t SuppressResponse() const { return fSuppressResponse; }
    const std::string& SendDate() const { return fSendDate; }
    const std::string& GUID() const { return fGUID; }
    const std::vector<TTagsRecipient>& DiscussionThreadRequestPhones() const {
        return fDiscussionThreadRequestPhones;
    }
    const std::string& FromDate() const { return fFromDate; }
    const std::string& ToDate() const { return fToDate; }
    const std::string& ScheduledSmsCommandGuid() const { return fScheduledSmsCommandGuid; }
    const std::string& NewSendDate() const { return fNewSendDate; }
    int32_t ScheduledSmsCommand() const { return fScheduledSmsCommand; }

private:
    // Carries out one tag; returns the message type it sets, tmtUnknown when none.
    TTaggedMessageType Apply(const TTokenEntry& entry);

    std::vector<TTagsRecipient> fRecipients;
    std::string fOriginalText;
    std::string fBodyText;
    std::string fSubject;
    bool fWithDelivery = false;
    int32_t fMailCountInSms = 0;
    bool fAutoJournal = true;
    std::string fGUID;
    TTaggedMessageType fMessageType = tmtUnknown;
    std::vector<TTagsRecipient> fDiscussionThreadRequestPhones;
    std::string fFromDate;
    std::string fToDate;
    int32_t fSuppressResponse = 0;
    std::string fNewSendDate;
    std::string fScheduledSmsCommandGuid;
    int32_t fScheduledSmsCommand = 0;
    std::string fSendDate;
};

}  // namespace talvo
