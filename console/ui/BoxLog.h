#pragma once
// The message boxes of a dialog, kept in a list as well; quiet (tests) keeps them
// without showing.
#include <QMessageBox>
#include <QWidget>
#include <string>
#include <utility>
#include <vector>

#include "console/ui/Convert.h"

namespace talvo::console {

struct BoxLog {
    bool quiet = false;
    std::vector<std::pair<std::string, std::string>> shown;  // caption, text

    void Show(QWidget* parent, QMessageBox::Icon icon, const std::string& caption, const std::string& text) {
        shown.emplace_back(caption, text);
        if (quiet) return;
        QMessageBox box(icon, Q(caption), Q(text), QMessageBox::Ok, parent);
        box.exec();
    }
    void Error(QWidget* p, const std::string& c, const std::string& t) { Show(p, QMessageBox::Critical, c, t); }
    void Warning(QWidget* p, const std::string& c, const std::string& t) { Show(p, QMessageBox::Warning, c, t); }
    void Info(QWidget* p, const std::string& c, const std::string& t) { Show(p, QMessageBox::Information, c, t); }
};

}  // namespace talvo::console
