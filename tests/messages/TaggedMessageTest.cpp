/*
 * Checks how a message's text and subject are split into tags between @@ markers, the recipients
 * and commands those tags carry, and the body left outside them. The tests build a TTaggedMessage
 * from the two strings and read the results through its accessors, and call the static helpers
 * directly with short inputs. The last test compares the parser with TheSlowWay, a second reading
 * of the same rules, on generated texts, so a change to how tags are paired, trimmed or removed
 * has to be made in both places.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "messages/TaggedMessage.h"

using namespace talvo;
using ::testing::ElementsAre;

namespace {

// Keeps list order, duplicates and empty entries, so one comparison checks the content, order and
// number of recipients together. An empty list gives an empty vector.
std::vector<std::string> Numbers(const std::vector<TTagsRecipient>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.phoneNumber);
    return out;
}

// The rules written out the slow way, restarting from the start after every tag,
// to check the one-pass parser against on arbitrary text. Gives the body and the
// value of the last recipients tag ("-" when there was none).
std::pair<std::string, std::string> TheSlowWay(std::string s) {
    // The casts matter for UTF-8 text: where char is signed, a byte such as 0xC3 would be
    // negative, pass the test against ' ' and be cut off. Tabs, line ends and other control
    // characters are trimmed like blanks.
    auto trim = [](std::string t) {
        size_t a = 0, b = t.size();
        while (a < b && static_cast<unsigned char>(t[a]) <= ' ') ++a;
        while (b > a && static_cast<unsigned char>(t[b - 1]) <= ' ') --b;
        return t.substr(a, b - a);
    };
    std::string lastRc = "-";
    size_t a = s.find("@@");
    while (a != std::string::npos) {
        // The search for the closing marker starts behind the opening one, so the two cannot
        // overlap. In "x@@@y@@@z" the opener is at 1 and the closer at 5; the tag holds "@y", and
        // erasing positions 1 to 6 leaves "x@z".
        const size_t b = s.find("@@", a + 2);
        if (b == std::string::npos) {
            // Without a closer everything from the marker on is dropped and its value is not read,
            // so an unclosed rc tag leaves lastRc as it was. No marker is left after this, and the
            // loop ends.
            s.erase(a);
        } else {
            const std::string inner = trim(s.substr(a + 2, b - a - 2));
            // The OR with 0x20 folds ASCII capitals. A further letter makes another word, so "Rcx"
            // is no recipients tag while "rc 1" and "rc@" are. The long spelling "Recipients" is
            // not recognised here, which is enough while the generated texts cannot contain it.
            if (inner.size() >= 2 && (inner[0] | 0x20) == 'r' && (inner[1] | 0x20) == 'c' &&
                (inner.size() == 2 || !isalpha(static_cast<unsigned char>(inner[2]))))
                lastRc = trim(inner.substr(2));
            // The character before the first marker is never '@', so joining the two sides cannot
            // form a new marker across the gap. That is why a single pass can reach the same
            // result as restarting.
            s.erase(a, b + 2 - a);
        }
        s = trim(s);
        a = s.find("@@");
    }
    return {trim(s), lastRc};
}

}  // namespace

TEST(RequestsTags, ExamplesOfTheFormat) {
    {
        // AutoJournal is off for exactly one recipient: it is true here with two, false in the
        // next block with one, and true in the last block with none. Both blanks around the
        // removed tag stay in the body.
        const TTaggedMessage m("Hello @@rc 0791234567, 0797654321@@ world", "");
        EXPECT_EQ(m.MessageType(), tmtSMS);
        EXPECT_THAT(Numbers(m.Recipients()), ElementsAre("0791234567", "0797654321"));
        EXPECT_TRUE(m.AutoJournal());
        EXPECT_EQ(m.MailCountInSms(), 2);
        EXPECT_EQ(m.BodyText(), "Hello  world");
        EXPECT_EQ(m.OriginalText(), "Hello @@rc 0791234567, 0797654321@@ world");
    }
    {
        const TTaggedMessage m("@@rc 0791234567@@", "");
        EXPECT_EQ(m.MessageType(), tmtSMS);
        EXPECT_EQ(m.Recipients().size(), 1u);
        EXPECT_FALSE(m.AutoJournal());
        EXPECT_EQ(m.BodyText(), "");
    }
    {
        // The unclosed tag takes the rest of the text with it and has no effect, so the message
        // has neither recipients nor a type.
        const TTaggedMessage m("Text @@rc 0791234567", "");
        EXPECT_EQ(m.MessageType(), tmtUnknown);
        EXPECT_EQ(m.BodyText(), "Text");
        EXPECT_TRUE(m.Recipients().empty());
    }
    {
        const TTaggedMessage m("@@jr {A1}@@ @@rc 0791234567@@", "");
        EXPECT_EQ(m.MessageType(), tmtSMS);
        EXPECT_EQ(m.GUID(), "{A1}");
    }
    {
        // The value of ssc stays one string with its semicolon, whereas rc and dtr values are
        // split into lists. The 2 comes from the separate hld tag.
        const TTaggedMessage m("@@ssc {A1};{B2}@@ @@hld@@ @@nsd 2018-12-24 10:00@@", "");
        EXPECT_EQ(m.MessageType(), tmtScheduledSmsCommand);
        EXPECT_EQ(m.ScheduledSmsCommandGuid(), "{A1};{B2}");
        EXPECT_EQ(m.ScheduledSmsCommand(), 2);
        EXPECT_EQ(m.NewSendDate(), "2018-12-24 10:00");
    }
    {
        const TTaggedMessage m("@@dtr 0791234567;0797654321@@ @@fd 2018-11-01@@ @@td 2018-11-30@@", "");
        EXPECT_EQ(m.MessageType(), tmtDiscussionThredRequest);
        EXPECT_THAT(Numbers(m.DiscussionThreadRequestPhones()), ElementsAre("0791234567", "0797654321"));
        EXPECT_EQ(m.FromDate(), "2018-11-01");
        EXPECT_EQ(m.ToDate(), "2018-11-30");
        EXPECT_TRUE(m.Recipients().empty());
    }
    {
        const TTaggedMessage m("@@sslr@@ @@sd 2018-12-24@@", "");
        EXPECT_EQ(m.MessageType(), tmtScheduledSmsListRequest);
        EXPECT_EQ(m.SendDate(), "2018-12-24");
    }
    {
        const TTaggedMessage m("", "subject");
        EXPECT_EQ(m.MessageType(), tmtUnknown);
        EXPECT_EQ(m.OriginalText(), "");
        EXPECT_EQ(m.Subject(), "subject");
        EXPECT_TRUE(m.AutoJournal());
    }
}

TEST(RequestsTags, BodyText) {
    // The cases fix which source supplies the body. A tx value replaces the outside text and the
    // last tx wins; sbj takes the trimmed subject; an empty tx or a blank subject falls back to
    // the text outside the tags. "a @@@ b" gives "a" because the third '@' is already content of a
    // tag that never closes.
    struct Case {
        const char* text;
        const char* subject;
        const char* body;
    } cases[] = {
        {"@@tx Fixed text@@ ignored words", "", "Fixed text"},
        {"@@sbj@@", " Meeting ", "Meeting"},
        {"@@tx@@ other words", "", "other words"},
        {"@@sbj@@ other words", "   ", "other words"},
        {"words @@tx a@@ @@tx b@@", "", "b"},
        {"  lead @@x@@ trail  ", "", "lead  trail"},
        {"a@@b", "", "a"},
        {"a @@@@ b", "", "a  b"},
        {"a @@@ b", "", "a"},
        {"x@@@y@@@z", "", "x@z"},
        {"@@@@@@", "", ""},
        {"no tags at all", "", "no tags at all"},
        {"@@txHello@@ rest", "", "rest"},        // token "txHello" names nothing
        {"@@\xC3\xA4rc 1@@ rest", "", "rest"},   // a letter outside ASCII ends the token
    };
    for (const auto& c : cases) {
        const TTaggedMessage m(c.text, c.subject);
        EXPECT_EQ(m.BodyText(), c.body) << c.text;
    }
}

TEST(RequestsTags, TokensIgnoreCaseAndMustEndAtANonLetter) {
    // The token is the leading run of ASCII letters, and the whole run has to match a name:
    // "rc+41791234567" is rc with a value, "rcp 0791234567" is unknown. An unknown tag gives empty
    // data, so its text is not handed on.
    struct Case {
        const char* tag;
        TTagType kind;
        const char* value;
    } cases[] = {
        {"rc 0791234567", TTagType::ttRecipients, "0791234567"},
        {"RC 0791234567", TTagType::ttRecipients, "0791234567"},
        {"Recipients 0791234567", TTagType::ttRecipients, "0791234567"},
        {"rc+41791234567", TTagType::ttRecipients, "+41791234567"},
        {"rcp 0791234567", TTagType::ttUnknown, ""},
        {"txHello", TTagType::ttUnknown, ""},
        {"dn", TTagType::ttDelivery, ""},
        {"DELIVERY  yes ", TTagType::ttDelivery, "yes"},
        {"jr {A1}", TTagType::ttJournal, "{A1}"},
        {"DiscussionThreadRequest 1", TTagType::ttDiscussionThreadRequest, "1"},
        {"fd 2018-11-01", TTagType::ttFromDate, "2018-11-01"},
        {"ToDate 2018-11-30", TTagType::ttToDate, "2018-11-30"},
        {"sbj", TTagType::ttSubjectAsText, ""},
        {"nosr", TTagType::ttNoSuccessResponse, ""},
        {"NoResponse", TTagType::ttNoResponse, ""},
        {"sd 2018-12-24", TTagType::ttSendDate, "2018-12-24"},
        {"sslr", TTagType::ttScheduledSmsListRequest, ""},
        {"ScheduledSmsCommand {A1}", TTagType::ttScheduledSmsCommand, "{A1}"},
        {"nsd 2018-12-24 10:00", TTagType::ttNewSendDate, "2018-12-24 10:00"},
        {"del", TTagType::ttDelete, ""},
        {"PutOnHold", TTagType::ttPutOnHold, ""},
        {"rls", TTagType::ttRelease, ""},
        {"", TTagType::ttUnknown, ""},
        {"1 rc", TTagType::ttUnknown, ""},
    };
    for (const auto& c : cases) {
        const TTokenEntry e = TTaggedMessage::GetTokenEntry(c.tag);
        EXPECT_EQ(e.tagType, c.kind) << c.tag;
        EXPECT_EQ(e.data, c.value) << c.tag;
    }
    EXPECT_EQ(TTaggedMessage::GetTokenFromText("rc+41"), "rc");
    EXPECT_EQ(TTaggedMessage::GetTokenFromText("1rc"), "");
}

TEST(RequestsTags, YesNoWords) {
    struct Case {
        // The result has three states: 0 for no, 1 for yes and -1 for a word that is neither. A
        // blank value counts as yes, which is what lets a bare dn tag switch delivery on, while -1
        // leaves it off as "maybe" shows below.
        const char* value;
        int expected;
    } cases[] = {
        {"Nein", 0}, {"no", 0}, {"NO", 0}, {"-", 0}, {" no ", 0},
        {"Ja", 1},   {"YES", 1}, {"+", 1}, {"", 1},  {"  ", 1},
        {"maybe", -1}, {"1", -1}, {"0", -1}, {"yess", -1}, {"n", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(TTaggedMessage::IsYesNoValue(c.value), c.expected) << c.value;

    EXPECT_TRUE(TTaggedMessage("@@dn@@", "").WithDelivery());
    EXPECT_TRUE(TTaggedMessage("@@dn Ja@@", "").WithDelivery());
    EXPECT_FALSE(TTaggedMessage("@@dn maybe@@", "").WithDelivery());
    EXPECT_FALSE(TTaggedMessage("@@dn@@ @@dn no@@", "").WithDelivery());
}

TEST(RequestsTags, RecipientSplitting) {
    struct Case {
        // Splitting goes entry by entry, and the rest is trimmed before each step. So " , a" gives
        // "" and "a", while the blank in "a ,b" stays because it lies before the delimiter. An
        // empty rest adds no entry, hence "a," gives one, yet the gap in "a,,b" is kept.
        const char* value;
        std::vector<std::string> expected;
    } cases[] = {
        {"0791234567, 0797654321", {"0791234567", "0797654321"}},
        {"0791234567;0797654321", {"0791234567", "0797654321"}},
        {"a;b,c", {"a;b", "c"}},                 // any comma: split at commas only
        {"a,b;c", {"a", "b", "c"}},              // the choice is made for each rest
        {"a ,b", {"a ", "b"}},                   // no trimming of single entries
        {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},
        {" , a", {"", "a"}},
        {"", {}},
        {"   ", {}},
        {"single", {"single"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Numbers(TTaggedMessage::GetRecipients(c.value)), c.expected) << c.value;

    // Positions count from 1 and 0 means no delimiter. In "a;b,c" the comma at 4 wins over the
    // earlier semicolon at 2.
    EXPECT_EQ(TTaggedMessage::GetRecipientDelimiterPosition("a;b,c"), 4u);
    EXPECT_EQ(TTaggedMessage::GetRecipientDelimiterPosition("a;b"), 2u);
    EXPECT_EQ(TTaggedMessage::GetRecipientDelimiterPosition("ab"), 0u);

    const TTaggedMessage later("@@rc 1,2,3@@ @@rc 4@@", "");
    EXPECT_THAT(Numbers(later.Recipients()), ElementsAre("4"));  // a later tag replaces the list
    EXPECT_FALSE(later.AutoJournal());
    EXPECT_EQ(later.MailCountInSms(), 1);
    const TTaggedMessage none("@@rc@@", "");
    EXPECT_EQ(none.MessageType(), tmtSMS);
    EXPECT_TRUE(none.AutoJournal());  // zero recipients is not one
}

TEST(RequestsTags, ReplyWishesAndCommands) {
    // The stronger wish wins in either order, whereas for the commands below the last tag wins:
    // del followed by rls gives 3. A command tag without ssc does not set a message type.
    EXPECT_EQ(TTaggedMessage("@@nor@@ @@nosr@@", "").SuppressResponse(), 2);
    EXPECT_EQ(TTaggedMessage("@@nosr@@ @@nor@@", "").SuppressResponse(), 2);
    EXPECT_EQ(TTaggedMessage("@@nosr@@", "").SuppressResponse(), 1);
    EXPECT_EQ(TTaggedMessage("@@del@@ @@rls@@", "").ScheduledSmsCommand(), 3);
    EXPECT_EQ(TTaggedMessage("@@hld@@", "").MessageType(), tmtUnknown);
}

TEST(RequestsTags, TagPosition) {
    // Starts at 9 so the checks show that the call writes it: 2 for a found marker, 0 for none.
    // Offsets and results count from 1, and an offset behind the end finds nothing.
    size_t len = 9;
    EXPECT_EQ(TTaggedMessage::GetTagPosition("ab@@cd@@", 1, len), 3u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(TTaggedMessage::GetTagPosition("ab@@cd@@", 4, len), 7u);
    EXPECT_EQ(TTaggedMessage::GetTagPosition("ab@@cd", 4, len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(TTaggedMessage::GetTagPosition("ab", 10, len), 0u);
}

TEST(RequestsTags, HostileBodiesGiveTheSameResultAsRestarting) {
    // Nested, unclosed and runs of markers, checked against the restart-from-the-
    // start reading of the rules.
    const char* pieces[] = {"@", "@@", "@@@", " ", "x", "rc 1", "@@rc 2@@", "\t", "Rc", "@@ @@", "\n"};
    // No piece contains a comma, semicolon or hyphen. An rc value is therefore at most one
    // recipient, and "-" cannot be mistaken for a real value.
    unsigned seed = 12345;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Each text has 0 to 11 pieces; the first round has 12345 % 12 = 9. The fixed seed gives
        // the same texts on each run, so a failure can be repeated.
        const int n = static_cast<int>(seed % 12);
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            text += pieces[(seed >> 16) % std::size(pieces)];
        }
        // Needed for rounds with no pieces: the inner loop does not advance the seed then, and the
        // same empty text would repeat in the remaining rounds.
        seed = seed * 1103515245u + 12345u;
        const TTaggedMessage m(text, "");
        const auto [body, lastRc] = TheSlowWay(text);
        EXPECT_EQ(m.BodyText(), body) << "'" << text << "'";
        if (lastRc == "-") {
            EXPECT_EQ(m.MessageType(), tmtUnknown) << "'" << text << "'";
        } else {
            EXPECT_EQ(m.MessageType(), tmtSMS) << "'" << text << "'";
            EXPECT_EQ(Numbers(m.Recipients()),
                      lastRc.empty() ? std::vector<std::string>{} : std::vector<std::string>{lastRc})
                << "'" << text << "'";
        }
    }
    // A large body of nested and unclosed tags parses and keeps its outside text.
    std::string big;
    for (int i = 0; i < 50000; ++i) big += "a@@x@@@@rc 1@@ ";
    big += "@@ unclosed";
    const TTaggedMessage m(big, "");
    EXPECT_EQ(m.MessageType(), tmtSMS);
    // Each unit leaves "a" and a blank, 100000 characters in all. The unclosed tag at the end
    // disappears and the last blank is trimmed, giving 99999.
    EXPECT_EQ(m.BodyText().size(), 50000u * 2 - 1);
}
