// The rules of the user dialogs and the main window's texts around them.
#include <gtest/gtest.h>

#include "console/core/UserForm.h"

namespace talvo::console {
namespace {

// A number may have 15 characters, other text 11. Empty text counts as a number, and so do ASCII
// digits with or without a leading plus. A plus alone, a dash or a space makes it other text.
TEST(UserForm, SenderIdLength) {
    struct Case {
        std::string text;
        int max;
    } cases[] = {
        {"", 15}, {"+", 11}, {"+41791234567", 15}, {"0791234567", 15}, {"TALVO", 11}, {"079-123", 11},
        {"+41 79", 11}, {"٣٣", 11},  // Arabic-Indic digits are not ASCII digits
    };
    for (const auto& c : cases) EXPECT_EQ(SenderIdMaxLength(c.text), c.max) << c.text;
}

TEST(UserForm, SenderIdIsCutAndTheCaretStaysInside) {
    // Seventeen characters are cut to fifteen, the plus and fourteen digits. The caret stood at
    // 17, behind the new end, and moves back to 15.
    const SenderIdCut plus = CutSenderId("+1234567890123456", 17);  // a plus and sixteen digits
    EXPECT_EQ(plus.text, "+12345678901234");
    EXPECT_EQ(plus.caret, 15);
    // Fourteen letters are cut to eleven; a caret at 3 is still inside the text and stays.
    const SenderIdCut letters = CutSenderId("ABCDEFGHIJKLMN", 3);
    EXPECT_EQ(letters.text, "ABCDEFGHIJK");
    EXPECT_EQ(letters.caret, 3);
    // Each of these letters takes two bytes in UTF-8. Thirteen become eleven letters, which are 22
    // bytes; a cut at eleven bytes would split one in the middle.
    EXPECT_EQ(CutSenderId("ÄÖÜäöüÄÖÜäöüß", 13).text, "ÄÖÜäöüÄÖÜäö");  // characters, not bytes
    EXPECT_EQ(CutSenderId("", 0).text, "");
}

// The first occurrence keeps its place, and case counts: "B" and "b" are two ids.
TEST(UserForm, RepeatedIdsAreLeftOut) {
    EXPECT_EQ(UniqueIds({"a", "b", "a"}), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(UniqueIds({"B", "b"}), (std::vector<std::string>{"B", "b"}));
}

TEST(UserForm, Routing) {
    // Index 0 stands for no choice and 1 for the SMS service, so a modem's index is its position
    // plus 2. COM7 is at position 1 and gets index 3.
    const std::vector<RoutingModem> modems = {{"COM3", "+41790000003"}, {"COM7", "+41790000007"}};
    EXPECT_EQ(RoutingIndex("", modems), 0);
    EXPECT_EQ(RoutingIndex("SMS Service", modems), 1);
    EXPECT_EQ(RoutingIndex("COM7", modems), 3);
    EXPECT_EQ(RoutingIndex("COM4", modems), 0);  // a modem that is no longer enabled
    EXPECT_EQ(RoutingValue(0, modems), "");
    EXPECT_EQ(RoutingValue(1, modems), "SMS Service");
    EXPECT_EQ(RoutingValue(2, modems), "COM3");
    // The highest index here is 3. One beyond the list gives the empty value instead of reading
    // past the modems.
    EXPECT_EQ(RoutingValue(9, modems), "");
}

// The address is checked before the numbers: the taken address comes with the limit "x", yet the
// message is about the address. The four input fields are the email, the unlimited flag, the
// limits text and the period text.
TEST(UserForm, OkChecksInOrder) {
    struct Case {
        UserFormInput in;
        bool edit;
        std::string expected;  // the text of the first failure, "" when OK passes
    } cases[] = {
        {{"  ", true, "", ""}, false, "Please enter user's email address"},
        {{"not-an-address", true, "", ""}, false, "Please provide valid email address"},
        {{"taken@example.com", false, "x", ""}, false, "This email address already exists"},
        {{"free@example.com", false, "12a", "30"}, false, "Please fill limits and period fields"},
        {{"free@example.com", false, "12", ""}, false, "Please fill limits and period fields"},
        {{"free@example.com", false, "-5", "30"}, false, "Limits and period cannot be negative"},
        {{"free@example.com", false, "-1", "30"}, false, "Limits and period cannot be negative"},
        {{"free@example.com", false, "12", "-30"}, false, "Limits and period cannot be negative"},
        {{"free@example.com", false, "0", "0"}, false, ""},
        {{"free@example.com", false, "12", "30"}, false, ""},
        {{" free@example.com ", true, "Unlimited", ""}, false, ""},
        // Editing: the own address in another case passes, another user's does not.
        {{"Me@Example.com", true, "", ""}, true, ""},
        {{"taken@example.com", true, "", ""}, true, "This email address already exists"},
        // The database could not say: the address passes (the insert refuses a taken one).
        {{"unknown@example.com", true, "", ""}, false, ""},
    };
    auto taken = [](const std::string& e) -> std::optional<bool> {
        if (e == "unknown@example.com") return std::nullopt;
        return e == "taken@example.com";
    };
    for (const auto& c : cases) {
        // No message means that OK passes, which the table writes as an empty text.
        const auto m = ValidateUserForm(c.in, c.edit, "me@example.com", taken);
        EXPECT_EQ(m ? m->text : "", c.expected) << c.in.email;
    }
    // The table compares just the texts, so the captions are checked here. These inputs must fail,
    // because the result is used without a test for a message.
    EXPECT_EQ(ValidateUserForm({"", true, "", ""}, false, "", taken)->caption, "Not enough data");
    EXPECT_EQ(ValidateUserForm({"x", true, "", ""}, false, "", taken)->caption, "Email address not valid");
    EXPECT_EQ(ValidateUserForm({"taken@example.com", true, "", ""}, false, "", taken)->caption, "Add user");
}

TEST(UserForm, EditCaption) {
    // A remainder of -1 means unlimited, and the caption then gets no suffix.
    EXPECT_EQ(EditCaptionSuffix(-1, "31/01/2024"), "");
    EXPECT_EQ(EditCaptionSuffix(5, "31/01/2024"), "    (5 Sms left to 31/01/2024)");
}

TEST(UserForm, ExportFileName) {
    // The extension is added when the name after the last slash has no dot. With "my.users" the
    // name already has one and stays as it is.
    EXPECT_EQ(ExportFileName("/tmp/users"), "/tmp/users.csv");
    EXPECT_EQ(ExportFileName("/tmp/my.users"), "/tmp/my.users");
    EXPECT_EQ(ExportFileName("/home/a.b/users"), "/home/a.b/users.csv");  // the folder's dot does not count
}

TEST(UserForm, ResultTexts) {
    // The count passed in is one higher than the number of users reported: 4 gives 3 and 1 gives
    // 0.
    EXPECT_EQ(ExportResultText(1), "0 user(s) successfuly exported.");
    EXPECT_EQ(ExportResultText(4), "3 user(s) successfuly exported.");
    // Users the export could not read are missing from the file: the text says how many.
    EXPECT_EQ(ExportResultText(4, 2), "3 user(s) successfuly exported.\r\n2 user(s) could not be read from the "
                                      "database and were not exported.");
    EXPECT_EQ(ImportResultText(3, 0, 0, 0), "2 user(s) successfuly added.");
    EXPECT_EQ(ImportResultText(1, 4, 0, 0), "0 user(s) successfuly added.\r\n4 users already exist.");
    // A count of 0 is reported as 0 too, not as -1.
    EXPECT_EQ(ImportResultText(0, 0, 0, 0), "0 user(s) successfuly added.");
    // Parts whose count is zero are left out; the others follow on lines of their own.
    EXPECT_EQ(ImportResultText(2, 0, 1, 2),
              "1 user(s) successfuly added.\r\n1 error(s) during import.\r\n"
              "2 line(s) skipped: not a valid e-mail address.");
    EXPECT_EQ(ImportResultText(2, 0, 0, 0, 3), "1 user(s) successfuly added.\r\n3 line(s) skipped: negative limits "
                                               "or period.");
}

}  // namespace
}  // namespace talvo::console
