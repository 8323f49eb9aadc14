#pragma once
// How the grids paint their rows and cells, and the maths of the hint window:
// plain values the Qt delegates only apply.
#include <cstdint>
#include <optional>
#include <string>

namespace talvo::console {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kSelectedFocused{209, 209, 209};
inline constexpr Rgb kSelectedUnfocused{209, 209, 193};
inline constexpr Rgb kLowLimits{240, 128, 128};
inline constexpr Rgb kUnlimitedText{0, 128, 0};
inline constexpr Rgb kRed{255, 0, 0};

struct CellStyle {
    std::optional<Rgb> background;  // none: the grid's own
    Rgb text = kBlack;
    bool bold = false;
};

// A row of the users grid.
struct UserRowStyle {
    // A limited user with fewer than 10 left (and an e-mail) is marked.
    static bool IsLow(std::optional<int32_t> limitsLeft, const std::string& email);
    static bool IsUnlimited(std::optional<int32_t> limitsLeft) { return limitsLeft && *limitsLeft == -1; }
    static CellStyle Style(std::optional<int32_t> limitsLeft, const std::string& email, bool selected, bool focused);
    // "User": the name when there is one, else the e-mail; "Sms left": "Unlim" for -1,
    // 0 for a user without a value.
    static std::string UserText(const std::string& name, const std::string& email);
    static std::string LimitsText(std::optional<int32_t> limitsLeft);
};

// The journal grid.
enum class JournalView { History = 0, Queue = 1, Scheduled = 2 };

enum JournalColumn : int {
    jcIcon = 0,
    jcDate,
    jcFrom,
    jcTo,
    jcSmsCount,
    jcSaveTo,
    jcDeliveryStatus,
    jcScheduledDate,
    jcStatus,
    kJournalColumnCount
};

struct JournalCellStyle {
    static const char* Title(int column);   // "" for the icon column
    static bool Visible(JournalView view, int column);
    // Image of the SMS-type list on the history tab: 0 sent, 2 incoming, 1 other.
    static int IconIndex(std::optional<int32_t> deliveredId);
    static std::string StatusText(std::optional<int32_t> scheduledSmsState);  // "on hold" / "scheduled"
};

// The hint window.
struct HintGeometry {
    int left = 0, top = 0, width = 0, height = 0;
};
struct GradientHintMaths {
    static constexpr int kMaxTextWidth = 200;
    static constexpr Rgb kTop{255, 255, 255};
    static constexpr Rgb kBottom{229, 229, 237};
    static constexpr Rgb kFrame{118, 118, 118};
    // The colour of a row of a window `height` rows high.
    static Rgb RowColour(int row, int height);
    // Right edge 4 pixels left of the cursor, 9 more pixels of width, 5 more of height.
    static HintGeometry Place(int cursorX, int cursorY, int textWidth, int textHeight);
};

}  // namespace talvo::console
