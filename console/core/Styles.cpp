/*
 * Turns raw row values of the users and journal grids into colours, texts, column titles,
 * visibility and icon numbers, and works out the gradient and place of the hint window. The
 * functions keep no state between calls, so a painter can ask for each cell anew. Row styling
 * rests on one test for low limits, which then decides between background and text colour
 * depending on the selection.
 */
#include "console/core/Styles.h"

#include <cmath>

#include "core/Translate.h"

namespace talvo::console {

// A user without a value (NULL) has no SMS left, as the user dialog and the
// server's limit check see it.
bool UserRowStyle::IsLow(std::optional<int32_t> limitsLeft, const std::string& email) {
    // A missing value counts as 0 and is therefore low, while -1 means unlimited and is excluded.
    // Another negative value, such as -2, is low too.
    const int32_t left = limitsLeft.value_or(0);
    return left < 10 && left != -1 && !email.empty();
}

CellStyle UserRowStyle::Style(std::optional<int32_t> limitsLeft, const std::string& email, bool selected,
                              bool focused) {
    CellStyle s;
    const bool low = IsLow(limitsLeft, email);
    if (selected) {
        s.background = focused ? kSelectedFocused : kSelectedUnfocused;
        s.bold = !focused;
        // The selection takes the background, so a low row shows its warning in the text colour
        // instead.
        s.text = low ? kRed : kBlack;
    } else if (low) {
        s.background = kLowLimits;
    }
    // Comes after the selection branch so that the unlimited colour replaces the black set there.
    // It cannot hide the red, since -1 is never low.
    if (IsUnlimited(limitsLeft)) s.text = kUnlimitedText;
    return s;
}

std::string UserRowStyle::UserText(const std::string& name, const std::string& email) {
    return name.empty() ? email : name;
}

std::string UserRowStyle::LimitsText(std::optional<int32_t> limitsLeft) {
    // An empty optional does not equal -1, so it falls through to "0".
    if (limitsLeft == -1) return "Unlim";
    return std::to_string(limitsLeft.value_or(0));
}

const char* JournalCellStyle::Title(int column) {
    static const char* const kTitles[kJournalColumnCount] = {
        "", "Date", "From", "To", "Sms count", "Save to", "Delivery status", "Scheduled date", "Status"};
    return column >= 0 && column < kJournalColumnCount ? kTitles[column] : "";
}

bool JournalCellStyle::Visible(JournalView view, int column) {
    switch (column) {
        case jcIcon:
        case jcDeliveryStatus: return view == JournalView::History;
        case jcSaveTo: return view == JournalView::Queue;
        case jcScheduledDate:
        case jcStatus: return view == JournalView::Scheduled;
        // Date, from, to and SMS count show in each view; a column out of range shows in none.
        default: return column >= 0 && column < kJournalColumnCount;
    }
}

int JournalCellStyle::IconIndex(std::optional<int32_t> deliveredId) {
    // No delivery id is treated like 10 and 11.
    if (!deliveredId || *deliveredId == 10 || *deliveredId == 11) return 0;
    if (*deliveredId == 8) return 2;
    return 1;
}

std::string JournalCellStyle::StatusText(std::optional<int32_t> scheduledSmsState) {
    return scheduledSmsState && *scheduledSmsState == 1 ? _("on hold") : _("scheduled");
}

Rgb GradientHintMaths::RowColour(int row, int height) {
    // A height of 1 would divide by zero below.
    if (height <= 1) return kTop;
    const double f = static_cast<double>(row) / (height - 1);
    // Rounds to the nearest step: row 5 of height 11 gives f = 0.5, so red is 255 - 13 = 242.
    auto mix = [f](int a, int b) { return static_cast<int>(std::lround(a + (b - a) * f)); };
    return {mix(kTop.r, kBottom.r), mix(kTop.g, kBottom.g), mix(kTop.b, kBottom.b)};
}

HintGeometry GradientHintMaths::Place(int cursorX, int cursorY, int textWidth, int textHeight) {
    HintGeometry g;
    // With the cursor at x 100 and text 50 wide, right is 96, width 59 and left 37.
    const int right = cursorX - 4;
    g.width = textWidth + 9;
    g.left = right - g.width;
    g.top = cursorY;
    g.height = textHeight + 5;
    return g;
}

}  // namespace talvo::console
