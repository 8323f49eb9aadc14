/*
 * Runs the settings dialog: six pages of widgets filled from a profile, and written back to it
 * when the user confirms. Filling happens while isStart_ is set, so that the change handlers can
 * tell the program's own writes from the user's edits, which set changed_ and, for mail and proxy
 * values, needMailReconect_. Templates live in editor models inside two sections that load their
 * file when first shown and tell the dialog about edits, messages and questions through signals.
 * Confirming moves typed text from the widgets into the models and the account cache, validates
 * it, saves the templates and then writes the profile. Gateway checks answer later through a
 * queued call.
 */
#include "console/ui/SettingsDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include "console/core/GatewayCheck.h"
#include "console/ui/Convert.h"
#include "console/ui/SmallForms.h"
#include "console/core/ConsoleEnv.h"
#include "core/Paths.h"
#include "core/ProgramLog.h"
#include "core/Text.h"
#include "core/Translate.h"
#include "core/Utils.h"
#include "data/FBConnection.h"
#include "mail/ProcessProxy.h"

namespace talvo::console {

namespace {


// Pairs of description and mask, separated by "|". The string is translated as a whole, so a
// translation has to keep the separators and the order, because QtFilter() splits it by position.
constexpr const char* kFileFilter = "Sms server settings files (smssrv) |*.smssrv|All Files|*.*";

// The file dialog's form of the filter above.
QString QtFilter() {
    // The default text splits into four parts, taken two at a time: "Sms server settings files
    // (smssrv) (*.smssrv)" and "All Files (*.*)", joined by ";;" as Qt expects. An odd part left
    // at the end is ignored, because the loop needs i + 1 to exist.
    const QStringList parts = T(kFileFilter).split(QLatin1Char('|'));
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) out << parts[i].trimmed() + QStringLiteral(" (") + parts[i + 1] + QStringLiteral(")");
    return out.join(QStringLiteral(";;"));
}

// Draws the round help icon in the given colour: a 14-pixel disc inside a 16-pixel pixmap, which
// leaves one pixel around it for the smoothed edge.
QPixmap HelpPixmap(const QColor& colour) {
    QPixmap p(16, 16);
    // A new pixmap has undefined content, so without this the corners outside the disc could show
    // garbage.
    p.fill(Qt::transparent);
    QPainter painter(&p);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(1, 1, 14, 14);
    painter.setPen(Qt::white);
    QFont f = painter.font();
    f.setBold(true);
    f.setPixelSize(11);
    painter.setFont(f);
    painter.drawText(QRect(1, 1, 14, 14), Qt::AlignCenter, QStringLiteral("?"));
    return p;
}

// Makes an edit that hides its text. The parent owns it.
QLineEdit* PasswordEdit(QWidget* parent) {
    auto* e = new QLineEdit(parent);
    e->setEchoMode(QLineEdit::Password);
    return e;
}

// The position in this table is the status index that is also passed to BuiltInStatusText() and
// used in TemplateFields::statuses, so a label can't be moved here alone. A missing entry would
// compile and leave a null pointer at the end.
const std::array<const char*, kStatusTextCount> kStatusLabels = {
    "Delivered upstream", "Blocked by server (SMS limit reached)", "Blocked by server (Wrong data)",
    "Delivered to mobile", "Delivery to phone failed", "Blocked by server (expired in queue)",
    "Waiting for sending"};
// Uses the same index as BuiltInCaptionText() and TemplateFields::captions, so the order has to
// match theirs.
const std::array<const char*, kCaptionTextCount> kCaptionLabels = {"Date", "Recipient's phone number", "Status",
                                                                   "Recipient's name"};

}  // namespace

// ---------------------------------------------------------------- built-in texts

BuiltInLineEdit::BuiltInLineEdit(QWidget* parent) : QLineEdit(parent) {
    // textChanged is also emitted for setText() and clear() called by the program. filling_ marks
    // those calls, so that userEdited stands for the user's typing and not for the field's own
    // switching between built-in and entered text.
    connect(this, &QLineEdit::textChanged, this, [this] {
        if (filling_) return;
        // Typed into without entering it first: the text is the user's now.
        if (showingBuiltIn_) {
            // Dropping the flag and the grey style turns the text into an ordinary value, so
            // focusOutEvent() will not treat it as the built-in one.
            showingBuiltIn_ = false;
            setStyleSheet(QString());
        }
        emit userEdited();
    });
}

// Puts the built-in text in as a grey placeholder that is real text of the field. filling_ is set
// around setText() so that the textChanged handler returns early and the owner does not see an
// edit.
void BuiltInLineEdit::ShowBuiltIn() {
    filling_ = true;
    setText(builtIn_);
    filling_ = false;
    showingBuiltIn_ = true;
    setStyleSheet(QStringLiteral("color: rgb(128,128,128); font-style: italic;"));
}

// Shows a stored value. ShowsBuiltIn() decides from the value and the built-in text whether the
// grey form is used; otherwise the style is reset first, since the field may have shown the
// built-in text for the template before.
void BuiltInLineEdit::ShowValue(const QString& value) {
    if (ShowsBuiltIn(S(value), S(builtIn_))) {
        ShowBuiltIn();
        return;
    }
    showingBuiltIn_ = false;
    setStyleSheet(QString());
    filling_ = true;
    setText(value);
    filling_ = false;
}

// Entering the field empties the grey text, so that the user starts with a blank line. The
// clearing is silent: just passing through with the Tab key does not mark the template as changed,
// and focusOutEvent() brings the built-in text back.
void BuiltInLineEdit::focusInEvent(QFocusEvent* event) {
    if (showingBuiltIn_ && isEnabled()) {
        showingBuiltIn_ = false;
        setStyleSheet(QString());
        filling_ = true;
        clear();
        filling_ = false;
    }
    QLineEdit::focusInEvent(event);
}

// A field left blank, or with nothing but spaces, returns to the built-in text. If the user erased
// a value, userEdited was already emitted while erasing, so nothing has to be reported here.
void BuiltInLineEdit::focusOutEvent(QFocusEvent* event) {
    if (!showingBuiltIn_ && text().trimmed().isEmpty()) ShowBuiltIn();
    QLineEdit::focusOutEvent(event);
}

// ---------------------------------------------------------------- template sections

TemplateSection::TemplateSection(TTemplateType kind, QWidget* parent) : QWidget(parent), model_(kind) {
    // Builds the tab bar, the editor with its tag buttons and the bottom row for both kinds of
    // template. The status and caption fields are created for ttDelivery alone, which is why the
    // loops elsewhere test the pointers in statuses_ and captions_ before using them.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabBar(this);
    tabs_->setObjectName(kind == ttDelivery ? QStringLiteral("tbctrlTemplates") : QStringLiteral("UtbIncomingTemplates"));
    tabs_->setExpanding(false);
    tabs_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter lets eventFilter() see a click on the tab that is already current, for which
    // QTabBar emits no currentChanged.
    tabs_->installEventFilter(this);
    // A child of the tab bar, so that tabRect() can be used directly as its geometry when it is
    // laid over the "+" tab.
    newName_ = new QLineEdit(tabs_);
    newName_->setObjectName(QStringLiteral("edtNewTabCaption"));
    newName_->hide();
    newName_->installEventFilter(this);
    layout->addWidget(tabs_);

    auto* group = new QGroupBox(kind == ttDelivery ? T("Delivery status message") : T("Email template for incoming SMS"), this);
    auto* g = new QVBoxLayout(group);
    editor_ = new QPlainTextEdit(group);
    editor_->setObjectName(kind == ttDelivery ? QStringLiteral("memReplyTemplate") : QStringLiteral("memIncomingTemplate"));
    g->addWidget(editor_);
    auto* tagBox = new QWidget(group);
    auto* tagLayout = new QHBoxLayout(tagBox);
    tagLayout->setContentsMargins(0, 0, 0, 0);
    if (kind == ttIncoming) tagLayout->addWidget(new QLabel(T("Insert tags"), tagBox));
    // One button for each tag of this kind. The placeholder is captured by value, because the loop
    // variable is gone when the button is clicked.
    for (const auto& [caption, tag] : TemplateTags(kind)) {
        auto* b = new QPushButton(T(caption), tagBox);
        const QString placeholder = QString::fromLatin1(tag);
        connect(b, &QPushButton::clicked, this, [this, placeholder] { InsertTag(placeholder); });
        tagLayout->addWidget(b);
        // editing_ collects the widgets that SetEditingEnabled() switches together. A new editing
        // widget has to be added to it, or it stays usable while a read-only template is shown.
        editing_.push_back(b);
    }
    tagLayout->addStretch();
    g->addWidget(tagBox);
    layout->addWidget(group, 1);
    editing_.push_back(editor_);
    // Filling the editor from the model also emits textChanged; without the test, showing a
    // template would mark it as edited.
    connect(editor_, &QPlainTextEdit::textChanged, this, [this] {
        if (!filling_) MarkChanged();
    });

    if (kind == ttDelivery) {
        auto* row = new QHBoxLayout();
        auto* statusGroup = new QGroupBox(T("SMS Status"), this);
        auto* sf = new QFormLayout(statusGroup);
        for (int i = 0; i < kStatusTextCount; ++i) {
            auto* e = new BuiltInLineEdit(statusGroup);
            e->setObjectName(QStringLiteral("edtStatus%1").arg(i));
            e->setMinimumWidth(220);
            e->SetBuiltIn(Q(BuiltInStatusText(i)));
            // Listens to userEdited and not to textChanged, since the field swaps its built-in
            // text in and out as the focus moves.
            connect(e, &BuiltInLineEdit::userEdited, this, [this] { MarkChanged(); });
            statuses_[static_cast<size_t>(i)] = e;
            sf->addRow(T(kStatusLabels[static_cast<size_t>(i)]) + QStringLiteral(":"), e);
            editing_.push_back(e);
        }
        auto* captionGroup = new QGroupBox(T("Caption for Journal fields"), this);
        auto* cf = new QFormLayout(captionGroup);
        for (int i = 0; i < kCaptionTextCount; ++i) {
            auto* e = new BuiltInLineEdit(captionGroup);
            e->setObjectName(QStringLiteral("edtCaption%1").arg(i));
            e->setMinimumWidth(170);
            e->SetBuiltIn(Q(BuiltInCaptionText(i)));
            connect(e, &BuiltInLineEdit::userEdited, this, [this] { MarkChanged(); });
            captions_[static_cast<size_t>(i)] = e;
            cf->addRow(T(kCaptionLabels[static_cast<size_t>(i)]) + QStringLiteral(":"), e);
            editing_.push_back(e);
        }
        row->addWidget(statusGroup, 3);
        row->addWidget(captionGroup, 2);
        layout->addLayout(row);
    }
    auto* bottom = new QHBoxLayout();
    chkDefault_ = new QCheckBox(T("Set as default template"), this);
    chkDefault_->setObjectName(kind == ttDelivery ? QStringLiteral("chkSetDefault") : QStringLiteral("UchbIncomingTemplateSetDefault"));
    btnRemove_ = new QPushButton(T("Remove the template"), this);
    btnRemove_->setObjectName(kind == ttDelivery ? QStringLiteral("btnRemove") : QStringLiteral("UbtnIncomingTemplateDelete"));
    bottom->addWidget(chkDefault_);
    bottom->addStretch();
    bottom->addWidget(btnRemove_);
    layout->addLayout(bottom);
    editing_.push_back(chkDefault_);
    editing_.push_back(btnRemove_);

    // clicked comes from the user's action and not from setChecked(), so showing another template
    // can't change the default.
    connect(chkDefault_, &QCheckBox::clicked, this, [this](bool on) {
        const int shown = model_.Shown();
        if (model_.ReadOnly(shown)) return;
        if (on) {
            // Typed text goes into the model before SetDefault() changes the flags there. The box
            // is already ticked at this point, so the stored fields carry isDefault as true.
            StoreCurrent();
            // SetDefault() returns the indexes whose captions have to be redrawn, so the tab bar
            // need not be rebuilt and the editor keeps its cursor.
            for (int i : model_.SetDefault(shown)) RefreshCaption(i);
        } else {
            const int cleared = model_.ClearDefault();
            // A negative result means there is no caption to redraw.
            if (cleared >= 0) RefreshCaption(cleared);
        }
        emit edited();
    });
    connect(btnRemove_, &QPushButton::clicked, this, [this] { RemoveTemplate(model_.Shown()); });
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { TabChanged(index); });
    connect(tabs_, &QTabBar::customContextMenuRequested, this, [this](const QPoint& pos) {
        menuTab_ = tabs_->tabAt(pos);
        // tabAt() gives -1 beside the tabs, and the "+" tab has the index model_.Count(). With
        // three templates in the model the tabs 0 to 2 get a menu and tab 3 does not.
        if (menuTab_ < 0 || menuTab_ >= model_.Count()) return;
        QMenu menu(this);
        QAction* setDefault = menu.addAction(T("Set default"));
        QAction* remove = menu.addAction(T("Remove"));
        setDefault->setEnabled(model_.CanSetDefault(menuTab_));
        remove->setEnabled(model_.CanRemove(menuTab_));
        // exec() returns null when the menu is closed without a choice, and then neither
        // comparison below matches.
        QAction* chosen = menu.exec(tabs_->mapToGlobal(pos));
        if (chosen == setDefault) SetDefaultFromMenu(menuTab_);
        if (chosen == remove) RemoveTemplate(menuTab_);
    });
    // Copies the name being typed into the caption of the last tab, so that the tab grows with it,
    // and then fits the edit to the new rectangle. The two spaces leave room for the cursor behind
    // the last letter.
    connect(newName_, &QLineEdit::textChanged, this, [this](const QString& name) {
        const int plus = tabs_->count() - 1;
        if (plus >= 0) tabs_->setTabText(plus, name + QStringLiteral("  "));
        newName_->setGeometry(tabs_->tabRect(plus));
    });
    // Nothing is loaded yet. ShowTemplate() enables the widgets once an editable template is
    // shown.
    SetEditingEnabled(false);
}

// Loads the file and shows the result. A failed load is logged and the tabs are still built from
// what the model holds; the dialog reads LoadFailed() afterwards and tells the user. Without
// templates the user is asked for a first name straight away.
void TemplateSection::Open(const std::string& fileName) {
    if (!model_.Load(fileName))
        ProgramLogMessage("Cannot read the reply templates: " + model_.LoadError(), llError);
    Rebuild();
    if (!model_.HasTemplates()) {
        // The message is emitted before the naming starts, so the name field gets the focus after
        // the message box is closed and does not lose it to the box.
        emit information(T("Templates"), T("Templates not found. Please enter name for the first template"));
        StartNewTemplate();
    }
}

// Makes the tab bar match the model: one tab for each entry, then "+". The index of "+" therefore
// equals model_.Count(), which TabChanged() and the tab menu rely on. Text typed but not stored is
// lost here, so callers store it first or drop it on purpose.
void TemplateSection::Rebuild() {
    filling_ = true;
    {
        // Removing and adding tabs changes the current index. With the signal let through,
        // TabChanged() could run against a half-built tab bar.
        const QSignalBlocker block(tabs_);
        while (tabs_->count() > 0) tabs_->removeTab(0);
        for (int i = 0; i < model_.Count(); ++i) tabs_->addTab(Q(model_.TabCaption(i)));
        tabs_->addTab(QStringLiteral("+"));
        tabs_->setCurrentIndex(model_.Shown());
    }
    filling_ = false;
    ShowTemplate(model_.Shown());
}

// Redraws one caption after the default has changed. An index outside the model is skipped. The
// check box belongs to the shown template, so it is updated when that one is concerned.
void TemplateSection::RefreshCaption(int index) {
    if (index >= 0 && index < model_.Count()) tabs_->setTabText(index, Q(model_.TabCaption(index)));
    if (index == model_.Shown()) {
        const QSignalBlocker block(chkDefault_);
        chkDefault_->setChecked(model_.Fields(index).isDefault);
    }
}

void TemplateSection::SetEditingEnabled(bool on) {
    for (QWidget* w : editing_) w->setEnabled(on);
}

// Copies one template from the model to the widgets under filling_, so that the editor's handler
// does not report an edit. It does not change model_.Shown(); callers set that themselves.
void TemplateSection::ShowTemplate(int index) {
    filling_ = true;
    const TemplateFields f = model_.Fields(index);
    editor_->setPlainText(Q(f.text));
    for (int i = 0; i < kStatusTextCount; ++i)
        if (statuses_[static_cast<size_t>(i)]) statuses_[static_cast<size_t>(i)]->ShowValue(Q(f.statuses[static_cast<size_t>(i)]));
    for (int i = 0; i < kCaptionTextCount; ++i)
        if (captions_[static_cast<size_t>(i)]) captions_[static_cast<size_t>(i)]->ShowValue(Q(f.captions[static_cast<size_t>(i)]));
    {
        const QSignalBlocker block(chkDefault_);
        chkDefault_->setChecked(f.isDefault);
    }
    filling_ = false;
    // Widgets and model now agree, so StoreCurrent() has nothing to do until the next edit.
    currentChanged_ = false;
    // The entry at index 0 can be looked at but not edited, and so can't be changed through these
    // widgets. Editing starts at index 1.
    SetEditingEnabled(index > 0 && index < model_.Count());
}

// Reads the widgets back, the reverse of ShowTemplate(). The stored text decides the line ends: a
// template kept as "a\r\nb" is edited as "a\nb" and returned as "a\r\nb". Without this, a small
// edit would change the line ends throughout the text. A template that has no CR LF yet keeps
// plain LF.
TemplateFields TemplateSection::CurrentFields() const {
    TemplateFields f;
    f.text = S(editor_->toPlainText());
    // The editor works with LF; a template written with CR LF keeps them.
    if (model_.Fields(model_.Shown()).text.find("\r\n") != std::string::npos) f.text = text::ReplaceAll(f.text, "\n", "\r\n");
    f.isDefault = chkDefault_->isChecked();
    for (int i = 0; i < kStatusTextCount; ++i)
        if (statuses_[static_cast<size_t>(i)]) f.statuses[static_cast<size_t>(i)] = S(statuses_[static_cast<size_t>(i)]->Value());
    for (int i = 0; i < kCaptionTextCount; ++i)
        if (captions_[static_cast<size_t>(i)]) f.captions[static_cast<size_t>(i)] = S(captions_[static_cast<size_t>(i)]->Value());
    return f;
}

// Sets two marks with different lives. currentChanged_ says that the widgets are ahead of the
// model and ends with the next store; the mark in the model says that the templates differ from
// the file and is what TemplatesEdited() asks for when the dialog is confirmed.
void TemplateSection::MarkChanged() {
    currentChanged_ = true;
    model_.MarkEdited();
    emit edited();
}

// Moves pending edits into the model's shown entry. It must therefore run before SetShown()
// selects another one, or the text would land in the wrong template. Calling it again costs
// nothing, because the flag is cleared.
void TemplateSection::StoreCurrent() {
    if (!currentChanged_) return;
    model_.StoreShown(CurrentFields());
    currentChanged_ = false;
}

// Handles a tab chosen by the user. A name still being typed is settled first; then the old
// template is stored, and after that the new one is shown. While Rebuild() works on the tabs,
// filling_ ends the call at once.
void TemplateSection::TabChanged(int index) {
    if (filling_) return;
    if (InNewTemplateMode()) {
        // A pending name is committed when there is one, else the new tab is dropped.
        const bool ok = newName_->text().trimmed().isEmpty() ? (CancelNewTemplate(), true) : CommitNewTemplate();
        const QSignalBlocker block(tabs_);
        if (!ok) {
            // The name was refused. The tab bar has already moved, so it is put back on the "+"
            // tab and the naming goes on.
            tabs_->setCurrentIndex(tabs_->count() - 1);
            return;
        }
        if (index >= model_.Count()) return;  // the new template stays shown
        // Committing or cancelling has rebuilt the tab bar and selected a tab of its own, so the
        // user's choice is applied again. For example, with three entries and a click on tab 1
        // while a name is typed, the commit makes it four entries and tab 1 is still the one
        // meant.
        tabs_->setCurrentIndex(index);
    }
    StoreCurrent();
    // StartNewTemplate() below moves the focus on to the name field when "+" was chosen.
    editor_->setFocus();
    if (index == tabs_->count() - 1) {
        StartNewTemplate();
        return;
    }
    // Comes after StoreCurrent(), which writes into the entry that was shown until now.
    model_.SetShown(index);
    ShowTemplate(index);
}

// Begins the naming of a new template: stores the old one, empties the widgets, selects "+" and
// lays the name field over it. Nothing is added to the model until CommitNewTemplate() accepts the
// name, so cancelling has no entry to take back.
void TemplateSection::StartNewTemplate() {
    StoreCurrent();
    filling_ = true;
    editor_->clear();
    for (auto* e : statuses_)
        if (e) e->clear();
    for (auto* e : captions_)
        if (e) e->clear();
    {
        const QSignalBlocker block(chkDefault_);
        chkDefault_->setChecked(false);
    }
    const int plus = tabs_->count() - 1;
    {
        // Selecting "+" by program would otherwise call TabChanged(), which calls this method for
        // the last tab.
        const QSignalBlocker block(tabs_);
        tabs_->setCurrentIndex(plus);
    }
    filling_ = false;
    newMode_ = true;
    newName_->clear();
    // The "+" tab is narrow, so the field starts 60 pixels wider. From the first letter on, the
    // textChanged handler fits it to the growing tab.
    newName_->setGeometry(tabs_->tabRect(plus).adjusted(0, 0, 60, 0));
    newName_->show();
    newName_->raise();
    newName_->setFocus();
    SetEditingEnabled(false);
    currentChanged_ = true;
    // The dialog disables its section buttons on this signal, so the page can't be left in the
    // middle of the naming.
    emit newTemplateMode(true);
}

// Tries to turn the typed name into a template. It returns true once the template is added; for an
// empty or duplicate name it reports the reason, keeps the naming open and returns false, so that
// callers such as accept() can stop.
bool TemplateSection::CommitNewTemplate() {
    if (committing_ || !InNewTemplateMode()) return false;
    // Guards against a second commit. The message boxes below take the focus from the name field,
    // and that FocusOut would otherwise queue another attempt and with it another box.
    committing_ = true;
    const std::string name = S(newName_->text());
    switch (model_.CheckNewName(name)) {
        case TemplateEditorModel::NameCheck::Empty:
            emit information(T("Settings"), T("Please enter new template name or press \"Esc\" to cancel."));
            newName_->setFocus();
            committing_ = false;
            return false;
        case TemplateEditorModel::NameCheck::Duplicate:
            emit information(T("Settings"), T("Template with such name already exists. Please enter new name."));
            newName_->setFocus();
            committing_ = false;
            return false;
        case TemplateEditorModel::NameCheck::Ok: break;
    }
    // Hiding the focused field also causes a FocusOut; committing_ is still set, so the event
    // filter ignores it.
    newName_->hide();
    newMode_ = false;
    // The widgets were emptied for the naming and hold nothing worth storing. Rebuild() then fills
    // them from the entry the model reports as shown.
    currentChanged_ = false;
    model_.AddTemplate(name);
    Rebuild();
    editor_->setFocus();
    committing_ = false;
    emit newTemplateMode(false);
    emit edited();
    return true;
}

// Drops the naming and goes back to the tab before "+". Outside the naming mode it does nothing,
// so it can be called freely.
void TemplateSection::CancelNewTemplate() {
    if (!InNewTemplateMode()) return;
    // Hiding the field can queue a commit through its FocusOut. The queued call tests the naming
    // mode again and finds it ended, so nothing is added.
    newName_->hide();
    newMode_ = false;
    currentChanged_ = false;
    const int plus = tabs_->count() - 1;
    {
        const QSignalBlocker block(tabs_);
        tabs_->setTabText(plus, QStringLiteral("+"));
    }
    // With three entries "+" is tab 3 and the index becomes 2. With an empty model "+" is tab 0:
    // the index starts at 0, is lowered to -1 by the count and raised to 0 again, so SetShown()
    // does not get a negative value.
    int back = plus > 0 ? plus - 1 : 0;
    if (back >= model_.Count()) back = model_.Count() - 1;
    if (back < 0) back = 0;
    model_.SetShown(back);
    Rebuild();
    if (!model_.HasTemplates() && model_.Count() <= 1) SetEditingEnabled(false);
    emit newTemplateMode(false);
}

// Does the work of the check box for the tab under the mouse, which need not be the shown one. The
// model is therefore changed directly, and RefreshCaption() corrects the check box if the shown
// template is among those touched.
void TemplateSection::SetDefaultFromMenu(int index) {
    if (!model_.CanSetDefault(index)) return;
    StoreCurrent();
    for (int i : model_.SetDefault(index)) RefreshCaption(i);
    emit edited();
}

// Removes a template after asking. The tab can come from the button, which means the shown
// template, or from the menu, which may mean another one.
void TemplateSection::RemoveTemplate(int index) {
    if (!model_.CanRemove(index)) return;
    bool yes = false;
    // The answer comes back through the pointer to a local variable, so the receiver has to be
    // connected directly and answer before emit returns. With nobody connected the answer stays
    // false and nothing is removed.
    emit question(T("Templates"), T("Are you sure you want to remove this template?"), &yes);
    if (!yes) return;
    // Edits of another template are kept, and have to be stored before the removal shifts the
    // indexes. Edits of the template being removed are dropped with it.
    if (index != model_.Shown()) StoreCurrent();
    currentChanged_ = false;
    model_.Remove(index);
    Rebuild();
    emit edited();
}

void TemplateSection::InsertTag(const QString& tag) {
    // The insertion emits textChanged, so it counts as an edit without a further call.
    editor_->insertPlainText(tag);  // replaces the selection
    editor_->setFocus();
}

// Watches two widgets: the name field for its keys and for losing the focus, and the tab bar for a
// click while there are no templates. Returning true ends the event here.
bool TemplateSection::eventFilter(QObject* watched, QEvent* event) {
    if (watched == newName_) {
        if (event->type() == QEvent::KeyPress) {
            auto* key = static_cast<QKeyEvent*>(event);
            // If Enter went on to the dialog, it would press the default button and close the
            // settings while the name is still open. Escape below would in the same way reject the
            // whole dialog.
            if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
                CommitNewTemplate();
                return true;
            }
            if (key->key() == Qt::Key_Escape) {
                CancelNewTemplate();
                return true;
            }
        } else if (event->type() == QEvent::FocusOut && InNewTemplateMode() && !committing_) {
            // Leaving the field commits; a message box taking the focus does not.
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // The call is queued, because during FocusOut the new focus is not settled
                    // yet. By the time it runs, the name may have been committed or cancelled, the
                    // field may have the focus again or a message box may be open, so the
                    // conditions are tested afresh.
                    if (InNewTemplateMode() && !committing_ && !newName_->hasFocus() &&
                        !qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                        CommitNewTemplate();
                },
                Qt::QueuedConnection);
        }
    } else if (watched == tabs_ && event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        // With no templates the "+" tab may already be current, and clicking it would then change
        // nothing. The click starts the naming instead, provided the file was loaded and no name
        // is being typed.
        if (mouse->button() == Qt::LeftButton && !model_.HasTemplates() && !InNewTemplateMode() && model_.Loaded()) {
            StartNewTemplate();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// ---------------------------------------------------------------- the dialog

TfrmSettings::TfrmSettings(bool isServerActive, QWidget* parent) : QDialog(parent), isServerActive_(isServerActive) {
    // The hint window and the pages have to exist before ShowSection(), which hides the hint,
    // stores both template sections and ticks a section button.
    setObjectName(QStringLiteral("frmSettings"));
    gradHint_ = new TGradientHint(this);
    BuildUi();
    ShowSection(ssServer);
}

// Detaches from the process-wide checks here too, for a dialog that is destroyed without passing
// through done().
TfrmSettings::~TfrmSettings() { GatewayChecks::Process().DetachAll(); }

// The sign-in itself is supplied from outside. The button follows it: an empty function leaves the
// button disabled, so SignInToGoogle() is not offered without something to run.
void TfrmSettings::SetGoogleSignInRunner(GoogleSignInRunner runner) {
    signIn_ = std::move(runner);
    btnSignIn->setEnabled(static_cast<bool>(signIn_));
}

// Two halves that belong together: the property marks the widget and the filter brings its key
// presses to eventFilter(), which refuses other characters.
void TfrmSettings::DigitsOnly(QWidget* w) { w->installEventFilter(this); w->setProperty("digitsOnly", true); }

// The hint text travels with the icon as a property, so eventFilter() can serve every icon with
// the same code. The layout that takes the icon gives it its final parent.
TMultiImageButton* TfrmSettings::HelpIcon(const QString& hint) {
    auto* b = new TMultiImageButton(this);
    b->setFixedSize(16, 16);
    b->setImageNormal(HelpPixmap(QColor(74, 110, 170)));
    b->setImageHover(HelpPixmap(QColor(40, 150, 220)));
    b->setProperty("hint", hint);
    b->installEventFilter(this);
    return b;
}

void TfrmSettings::BuildUi() {
    setWindowTitle(T("Settings"));
    resize(900, 620);
    auto* outer = new QVBoxLayout(this);
    auto* body = new QHBoxLayout();
    auto* buttons = new QVBoxLayout();
    // The order of these names, of the object names below and of the pages added to sections_ is
    // the section number that ShowSection() takes. All three have to change together.
    const std::array<const char*, 6> names = {"Server", "Proxy", "E-mail", "Delivery Templates", "Admin Notifications",
                                              "Incoming Messages"};
    const std::array<const char*, 6> objects = {"btnServerSettings", "btnProxySettings", "btnGWSettings", "btnTemplates",
                                                "UsbtnAdminNotifications", "UsbtnIncomingSMS"};
    for (int i = 0; i < 6; ++i) {
        auto* b = new QPushButton(T(names[static_cast<size_t>(i)]), this);
        b->setObjectName(QString::fromLatin1(objects[static_cast<size_t>(i)]));
        b->setCheckable(true);
        // Auto-exclusive buttons with the same parent release each other, so one section stays
        // ticked without extra code.
        b->setAutoExclusive(true);
        b->setMinimumWidth(150);
        connect(b, &QPushButton::clicked, this, [this, i] { ShowSection(i); });
        sectionButtons_[static_cast<size_t>(i)] = b;
        buttons->addWidget(b);
    }
    buttons->addStretch();
    body->addLayout(buttons);
    sections_ = new QStackedWidget(this);
    // Both sections are created before the pages, because BuildIncoming() puts incomingTemplates_
    // into its own layout. The delivery section is a page by itself.
    deliveryTemplates_ = new TemplateSection(ttDelivery, this);
    incomingTemplates_ = new TemplateSection(ttIncoming, this);
    sections_->addWidget(BuildServer());
    sections_->addWidget(BuildProxy());
    sections_->addWidget(BuildEmail());
    sections_->addWidget(deliveryTemplates_);
    sections_->addWidget(BuildNotifications());
    sections_->addWidget(BuildIncoming());
    body->addWidget(sections_, 1);
    outer->addLayout(body, 1);

    auto* bar = new QHBoxLayout();
    btnExport = new QPushButton(T("Export"), this);
    btnImport = new QPushButton(T("Import"), this);
    btnOk = new QPushButton(T("OK"), this);
    btnCancel = new QPushButton(T("Cancel"), this);
    btnExport->setObjectName(QStringLiteral("btnExport"));
    btnImport->setObjectName(QStringLiteral("btnImport"));
    btnOk->setObjectName(QStringLiteral("btnOK"));
    btnOk->setDefault(true);
    bar->addWidget(btnExport);
    bar->addWidget(btnImport);
    bar->addStretch();
    bar->addWidget(btnOk);
    bar->addWidget(btnCancel);
    outer->addLayout(bar);
    connect(btnOk, &QPushButton::clicked, this, &TfrmSettings::accept);
    connect(btnCancel, &QPushButton::clicked, this, &TfrmSettings::reject);
    connect(btnExport, &QPushButton::clicked, this, [this] {
        // A cancelled file dialog returns an empty name, and then nothing is done. The same holds
        // for the import.
        const QString file = QFileDialog::getSaveFileName(this, T("Export"), QStringLiteral("Settings.smssrv"), QtFilter());
        if (!file.isEmpty()) ExportTo(S(file));
    });
    connect(btnImport, &QPushButton::clicked, this, [this] {
        const QString file = QFileDialog::getOpenFileName(this, T("Import"), QString(), QtFilter());
        if (!file.isEmpty()) ImportFrom(S(file));
    });

    for (TemplateSection* s : {deliveryTemplates_, incomingTemplates_}) {
        connect(s, &TemplateSection::edited, this, [this] {
            // Opening a section can report edits of its own; OpenTemplates() sets isStart_ for
            // that time, so they don't count as the user's.
            if (!isStart_) changed_ = true;
        });
        connect(s, &TemplateSection::newTemplateMode, this, [this](bool on) {
            // Leaving the page during the naming would hide the name field, so the section buttons
            // wait until the naming ends.
            for (QPushButton* b : sectionButtons_) b->setEnabled(!on);
        });
        connect(s, &TemplateSection::information, this, [this](const QString& caption, const QString& text) { Box(caption, text); });
        // Both objects live in the same thread, so the call is direct and the answer is written
        // before RemoveTemplate() reads it.
        connect(s, &TemplateSection::question, this,
                [this](const QString& caption, const QString& text, bool* yes) { *yes = Ask(caption, text); });
    }
}

// Builds the page for queue, log, language, account and gateways. The handlers at its end report
// changes without the mail flag, because none of these values belongs to a mail connection.
QWidget* TfrmSettings::BuildServer() {
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    cbbQueueHours = new QComboBox(page);
    cbbQueueHours->setObjectName(QStringLiteral("cbbQueueHours"));
    cbbQueueHours->setEditable(true);
    // The listed hours are suggestions; the box is editable, so another number can be typed and
    // FillControls() can show a stored value that is not in the list.
    cbbQueueHours->addItems({QStringLiteral("2"), QStringLiteral("6"), QStringLiteral("12"), QStringLiteral("24"), QStringLiteral("36")});
    cbbQueueHours->lineEdit()->setMaxLength(4);
    DigitsOnly(cbbQueueHours->lineEdit());
    // Puts a field and the word "hours" in one widget, so that both fit into a single form row.
    // The stretch keeps the field from filling the line.
    auto hours = [page](QWidget* field) {
        auto* w = new QWidget(page);
        auto* l = new QHBoxLayout(w);
        l->setContentsMargins(0, 0, 0, 0);
        l->addWidget(field);
        l->addWidget(new QLabel(T("hours"), w));
        l->addStretch();
        return w;
    };
    form->addRow(T("Save SMS in queue for"), hours(cbbQueueHours));
    sedStatusExpire = new QSpinBox(page);
    sedStatusExpire->setObjectName(QStringLiteral("sedStatusExpire"));
    sedStatusExpire->setRange(0, 72);
    form->addRow(T("SMS status expire in"), hours(sedStatusExpire));
    cbbLogLevel = new QComboBox(page);
    cbbLogLevel->addItems({T("Debug information"), T("Common information"), T("Errors only"), T("Turn off the log")});
    // This box is not editable. The filter stops its search by letters, while the arrow keys still
    // work because they carry no text.
    DigitsOnly(cbbLogLevel);
    form->addRow(T("Log level:"), cbbLogLevel);
    cbbLanguage = new QComboBox(page);
    cbbLanguage->setObjectName(QStringLiteral("cbbLanguage"));
    DigitsOnly(cbbLanguage);
    form->addRow(T("Language"), cbbLanguage);
    // The services' start type and the console's autostart entry: the system's start.
    chkStartWithWindows = new QCheckBox(T("Start when the system starts"), page);
    form->addRow(QString(), chkStartWithWindows);

    auto* account = new QGroupBox(page);
    auto* af = new QFormLayout(account);
    edtServiceLogin = new QLineEdit(account);
    edtServicePassword = PasswordEdit(account);
    auto* loginRow = new QHBoxLayout();
    loginRow->addWidget(edtServiceLogin);
    loginRow->addWidget(HelpIcon(T("Please enter the e-mail and password of your account at www.talvosms.example")));
    af->addRow(T("UserID:"), loginRow);
    af->addRow(T("Password:"), edtServicePassword);
    edtSenderId = new QLineEdit(account);
    auto* senderRow = new QHBoxLayout();
    senderRow->addWidget(edtSenderId);
    senderRow->addWidget(HelpIcon(T("ID that will be shown to recepient in sms as sender's name")));
    af->addRow(T("Default Sender ID:"), senderRow);
    form->addRow(account);

    form->addRow(new QLabel(T("SMS service: "), page));
    lstGateways = new QListWidget(page);
    lstGateways->setObjectName(QStringLiteral("lstGateways"));
    lstGateways->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lstGateways->setMinimumHeight(90);
    form->addRow(lstGateways);
    auto* gatewayButtons = new QHBoxLayout();
    btnCheckGateways = new QPushButton(T("Check Gateways"), page);
    btnSetDefault = new QPushButton(T("Set default"), page);
    gatewayButtons->addWidget(btnCheckGateways);
    gatewayButtons->addWidget(btnSetDefault);
    gatewayButtons->addStretch();
    form->addRow(gatewayButtons);
    connect(btnCheckGateways, &QPushButton::clicked, this, &TfrmSettings::CheckGateways);
    connect(btnSetDefault, &QPushButton::clicked, this, &TfrmSettings::SetDefaultGateway);
    connect(lstGateways, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem* item) {
        const int index = lstGateways->row(item);
        // Rows and gateways_ share their index. A row outside the list or an empty address has
        // nothing to check.
        if (index < 0 || static_cast<size_t>(index) >= gateways_.size() || gateways_[static_cast<size_t>(index)].empty()) return;
        // The row first shows the text for a running check; GatewayChecked() replaces it when the
        // answer arrives.
        item->setText(Q(GatewayItemText(GetGatewayName(index), S(CheckGatewayAvailability(gateways_[static_cast<size_t>(index)], index)))));
    });

    for (QLineEdit* e : {edtServiceLogin, edtServicePassword, edtSenderId})
        connect(e, &QLineEdit::textChanged, this, [this] { Changed(); });
    connect(cbbQueueHours, &QComboBox::editTextChanged, this, [this] { Changed(); });
    connect(sedStatusExpire, &QSpinBox::textChanged, this, [this] { Changed(); });
    connect(cbbLogLevel, &QComboBox::currentIndexChanged, this, [this] { Changed(); });
    connect(cbbLanguage, &QComboBox::currentIndexChanged, this, [this] {
        if (isStart_) return;
        Changed();
        // Kept apart from changed_, since Values() passes it on as languageChanged. That way a
        // choice by the user can be told from an item that the box merely happens to show.
        langChanged_ = true;
    });
    connect(chkStartWithWindows, &QCheckBox::toggled, this, [this] {
        if (isStart_) return;
        Changed();
        // A mark of its own besides changed_, also set when the proxy is switched on or off.
        serviceSettingsChanged_ = true;
    });
    return page;
}

QWidget* TfrmSettings::BuildProxy() {
    auto* page = new QWidget(this);
    auto* form = new QFormLayout(page);
    chkUseProxy = new QCheckBox(T("Use proxy"), page);
    chkUseProxy->setObjectName(QStringLiteral("chkUseProxy"));
    form->addRow(chkUseProxy);
    edtProxyAddress = new QLineEdit(page);
    edtProxyAddress->setObjectName(QStringLiteral("edtProxyAddress"));
    edtProxyPort = new QLineEdit(page);
    edtProxyPort->setMaxLength(5);
    DigitsOnly(edtProxyPort);
    edtProxyLogin = new QLineEdit(page);
    edtProxyPassword = PasswordEdit(page);
    form->addRow(T("HTTP Proxy:"), edtProxyAddress);
    form->addRow(T("Port:"), edtProxyPort);
    form->addRow(T("Login:"), edtProxyLogin);
    form->addRow(T("Password:"), edtProxyPassword);
    for (QLineEdit* e : {edtProxyAddress, edtProxyPort, edtProxyLogin, edtProxyPassword})
        connect(e, &QLineEdit::textChanged, this, [this] { Changed(true); });
    connect(chkUseProxy, &QCheckBox::toggled, this, [this] {
        // Runs even while the controls are being filled, so that the fields match the check box;
        // the marks below are for the user's own change.
        UpdateEnabling();
        if (isStart_) return;
        Changed(true);
        serviceSettingsChanged_ = true;
    });
    return page;
}

// Builds the scan interval, the handling of processed mails and one account panel for each
// provider. The panels are added in the order of the provider box, because ProviderChanged()
// computes the panel from the item.
QWidget* TfrmSettings::BuildEmail() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* scan = new QHBoxLayout();
    scan->addWidget(new QLabel(T("Track messages on the email server every"), page));
    sedScannerTime = new QSpinBox(page);
    sedScannerTime->setObjectName(QStringLiteral("sedScannerTime"));
    // Below 15 is refused only when the field is left: then it becomes 15.
    sedScannerTime->setRange(0, 10000);
    sedScannerTime->setSingleStep(15);
    if (auto* line = sedScannerTime->findChild<QLineEdit*>()) {
        line->setMaxLength(4);
        DigitsOnly(line);
    }
    scan->addWidget(sedScannerTime);
    scan->addWidget(new QLabel(T("seconds"), page));
    scan->addStretch();
    layout->addLayout(scan);
    // Corrected on leaving the field and not at each key, because "120" passes through 1 and 12
    // while it is typed, and both are below 15. setValue() is skipped when nothing differs.
    connect(sedScannerTime, &QSpinBox::editingFinished, this, [this] {
        const int v = ScannerTimeOnExit(S(sedScannerTime->text()));
        if (v != sedScannerTime->value()) sedScannerTime->setValue(v);
    });
    connect(sedScannerTime, &QSpinBox::textChanged, this, [this] { Changed(); });

    auto* processed = new QGroupBox(T("Processed SMS mails"), page);
    auto* pl = new QGridLayout(processed);
    // Radio buttons exclude each other within their parent. The two group boxes therefore keep two
    // independent choices.
    rbMoveToFolder = new QRadioButton(T("Move to folder:"), processed);
    edtSmsFolder = new QLineEdit(processed);
    edtSmsFolder->installEventFilter(this);
    rbRemoveFromMailbox = new QRadioButton(T("Remove from mailbox"), processed);
    pl->addWidget(rbMoveToFolder, 0, 0);
    pl->addWidget(edtSmsFolder, 0, 1);
    pl->addWidget(rbRemoveFromMailbox, 1, 0);
    auto* nonSms = new QGroupBox(T("Non-SMS mails"), page);
    auto* nl = new QVBoxLayout(nonSms);
    rbLeaveUnread = new QRadioButton(T("Leave \"Unread\""), nonSms);
    rbMarkRead = new QRadioButton(T("Mark \"Read\""), nonSms);
    nl->addWidget(rbLeaveUnread);
    nl->addWidget(rbMarkRead);
    auto* row = new QHBoxLayout();
    row->addWidget(processed);
    row->addWidget(nonSms);
    layout->addLayout(row);
    // Switching a pair emits toggled for both of its buttons, so the handler runs twice. That does
    // no harm, as it reads the present state and sets flags.
    for (QRadioButton* r : {rbMoveToFolder, rbRemoveFromMailbox, rbLeaveUnread, rbMarkRead})
        connect(r, &QRadioButton::toggled, this, [this] {
            UpdateEnabling();
            Changed();
        });
    connect(edtSmsFolder, &QLineEdit::textChanged, this, [this] { Changed(); });

    auto* providerRow = new QHBoxLayout();
    providerRow->addWidget(new QLabel(T("Provider:"), page));
    cbbChooseEmailProvider = new QComboBox(page);
    cbbChooseEmailProvider->setObjectName(QStringLiteral("UcbbChooseEmailProvider"));
    // The position counts: ProviderChanged() takes item + 1 as the provider kind. A new provider
    // needs the same place here, among the panels and in the kinds.
    cbbChooseEmailProvider->addItems({T("GroupWise"), T("Gmail"), T("IMAP4/SMTP"), T("Exchange")});
    cbbChooseEmailProvider->installEventFilter(this);
    providerRow->addWidget(cbbChooseEmailProvider);
    providerRow->addStretch();
    layout->addLayout(providerRow);
    providerPanels = new QStackedWidget(page);
    layout->addWidget(providerPanels, 1);

    auto* gw = new QWidget(providerPanels);
    auto* gf = new QFormLayout(gw);
    edtGwDomain = new QLineEdit(gw);
    edtGwLogin = new QLineEdit(gw);
    edtGwPassword = PasswordEdit(gw);
    edtGwPort = new QLineEdit(gw);
    edtGwPort->setMaxLength(7);
    DigitsOnly(edtGwPort);
    gf->addRow(T("Domain:"), edtGwDomain);
    gf->addRow(T("Login:"), edtGwLogin);
    gf->addRow(T("Password:"), edtGwPassword);
    gf->addRow(T("Port:"), edtGwPort);
    providerPanels->addWidget(gw);

    auto* gmail = new QWidget(providerPanels);
    auto* gmf = new QFormLayout(gmail);
    edtGmailLogin = new QLineEdit(gmail);
    // The address is shown and not typed: it comes from the account cache or from a finished
    // sign-in.
    edtGmailLogin->setReadOnly(true);
    btnSignIn = new QPushButton(T("Sign in to Google Services"), gmail);
    btnSignIn->setObjectName(QStringLiteral("UbtnSignInToGoogle"));
    btnSignIn->setEnabled(false);
    gmf->addRow(T("Login:"), edtGmailLogin);
    gmf->addRow(QString(), btnSignIn);
    connect(btnSignIn, &QPushButton::clicked, this, &TfrmSettings::SignInToGoogle);
    providerPanels->addWidget(gmail);

    auto* imap = new QWidget(providerPanels);
    auto* il = new QHBoxLayout(imap);
    // Creates the same set of fields for IMAP and SMTP. The references to pointers let it assign
    // the dialog's members, so those are not valid before the call.
    auto account = [imap](const QString& title, QLineEdit*& domain, QLineEdit*& login, QLineEdit*& password,
                          QLineEdit*& port, QCheckBox*& ssl) {
        auto* box = new QGroupBox(title, imap);
        auto* f = new QFormLayout(box);
        domain = new QLineEdit(box);
        login = new QLineEdit(box);
        password = PasswordEdit(box);
        port = new QLineEdit(box);
        port->setMaxLength(7);
        ssl = new QCheckBox(T("Use SSL"), box);
        f->addRow(T("Domain:"), domain);
        f->addRow(T("Login:"), login);
        f->addRow(T("Password:"), password);
        f->addRow(T("Port:"), port);
        f->addRow(QString(), ssl);
        return box;
    };
    il->addWidget(account(T("IMAP"), edtImapDomain, edtImapLogin, edtImapPassword, edtImapPort, chkImapSsl));
    il->addWidget(account(T("SMTP"), edtSmtpDomain, edtSmtpLogin, edtSmtpPassword, edtSmtpPort, chkSmtpSsl));
    // Has to follow the two calls above, which create the edits.
    DigitsOnly(edtImapPort);
    DigitsOnly(edtSmtpPort);
    providerPanels->addWidget(imap);

    auto* ews = new QWidget(providerPanels);
    auto* ef = new QFormLayout(ews);
    edtExchangeLogin = new QLineEdit(ews);
    edtExchangePassword = PasswordEdit(ews);
    edtExchangeUrl = new QLineEdit(ews);
    edtExchangeUrl->setObjectName(QStringLiteral("UedtExchangeUrl"));
    auto* exLogin = new QHBoxLayout();
    exLogin->addWidget(edtExchangeLogin);
    exLogin->addWidget(HelpIcon(T("Please use \"Login\" value in the format \"user@domain\".")));
    ef->addRow(T("Login:"), exLogin);
    ef->addRow(T("Password:"), edtExchangePassword);
    ef->addRow(T("URL:"), edtExchangeUrl);
    providerPanels->addWidget(ews);
    // textEdited is emitted for the user's input and not for setText(), so ShowPanel() can fill in
    // a stored address without the helper altering it. The field is left out of the loop below
    // because ExchangeUrlChanged() reports the change itself.
    connect(edtExchangeUrl, &QLineEdit::textEdited, this, [this] { ExchangeUrlChanged(); });

    for (QLineEdit* e : {edtGwDomain, edtGwLogin, edtGwPassword, edtGwPort, edtImapDomain, edtImapLogin, edtImapPassword,
                         edtImapPort, edtSmtpDomain, edtSmtpLogin, edtSmtpPassword, edtSmtpPort, edtExchangeLogin,
                         edtExchangePassword})
        connect(e, &QLineEdit::textChanged, this, [this] { Changed(true); });
    for (QCheckBox* c : {chkImapSsl, chkSmtpSsl})
        connect(c, &QCheckBox::toggled, this, [this] { Changed(true); });
    // Connected after the items and panels were added. The first item added to an empty box
    // changes its index, and the handler would then work with panels that do not exist yet.
    connect(cbbChooseEmailProvider, &QComboBox::currentIndexChanged, this, &TfrmSettings::ProviderChanged);
    return page;
}

// Builds the notification and report page. Each check box governs the field or list next to it
// through UpdateEnabling(), which also works while the controls are being filled.
QWidget* TfrmSettings::BuildNotifications() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* notify = new QGridLayout();
    chkNotifyEmail = new QCheckBox(T("Send error notifications to the email address:"), page);
    edtNotifyEmail = new QLineEdit(page);
    chkNotifySms = new QCheckBox(T("Send error notifications to the phone number:"), page);
    edtNotifyPhone = new QLineEdit(page);
    notify->addWidget(chkNotifyEmail, 0, 0);
    notify->addWidget(edtNotifyEmail, 0, 1);
    notify->addWidget(chkNotifySms, 1, 0);
    notify->addWidget(edtNotifyPhone, 1, 1);
    layout->addLayout(notify);
    auto* report = new QGroupBox(T("Report for Administrator"), page);
    auto* rl = new QVBoxLayout(report);
    auto* rf = new QFormLayout();
    edtReportEmail = new QLineEdit(report);
    cbbReportType = new QComboBox(report);
    cbbReportType->addItems({T("no report"), T("daily report"), T("weekly report"), T("monthly report"), T("yearly report")});
    rf->addRow(T("Administrator's Email:"), edtReportEmail);
    rf->addRow(T("Report type:"), cbbReportType);
    rl->addLayout(rf);
    auto* users = new QGroupBox(T("Report only on selected users"), report);
    auto* ul = new QVBoxLayout(users);
    chkUseUserFilter = new QCheckBox(T("Report only on selected users"), users);
    lstReportUsers = new QListWidget(users);
    lstReportUsers->setObjectName(QStringLiteral("lstReportUsers"));
    ul->addWidget(chkUseUserFilter);
    ul->addWidget(lstReportUsers);
    rl->addWidget(users, 1);
    layout->addWidget(report, 1);
    for (QCheckBox* c : {chkNotifyEmail, chkNotifySms, chkUseUserFilter})
        connect(c, &QCheckBox::toggled, this, [this] {
            UpdateEnabling();
            Changed();
        });
    for (QLineEdit* e : {edtNotifyEmail, edtNotifyPhone, edtReportEmail})
        connect(e, &QLineEdit::textChanged, this, [this] { Changed(); });
    connect(cbbReportType, &QComboBox::currentIndexChanged, this, [this] { Changed(); });
    // itemChanged covers ticking a user. It is also emitted when FillControls() sets the check
    // states, where isStart_ keeps it from counting.
    connect(lstReportUsers, &QListWidget::itemChanged, this, [this] { Changed(); });
    return page;
}

// Builds the page around the incoming template section, which has to exist already; adding it to
// the layout moves it to this page.
QWidget* TfrmSettings::BuildIncoming() {
    auto* page = new QWidget(this);
    auto* layout = new QVBoxLayout(page);
    auto* form = new QFormLayout();
    edtDefaultIncoming = new QLineEdit(page);
    auto* incomingRow = new QHBoxLayout();
    incomingRow->addWidget(edtDefaultIncoming);
    incomingRow->addWidget(HelpIcon(T("Email address is used for unrouted SMS messages that were received to the phone "
                                      "numbers not associated with any user.")));
    form->addRow(T("Default email address for incoming messages:"), incomingRow);
    edtShortNameStart = new QLineEdit(page);
    edtShortNameEnd = new QLineEdit(page);
    auto* tags = new QHBoxLayout();
    tags->addWidget(edtShortNameStart);
    tags->addWidget(new QLabel(T("Short Name end tag:"), page));
    tags->addWidget(edtShortNameEnd);
    tags->addWidget(HelpIcon(T("Start and end tags to specify short name in SMS message. If short name is specified in "
                               "incoming SMS text, then such message will be sent only to user associated with this "
                               "short name")));
    form->addRow(T("Short Name start tag:"), tags);
    layout->addLayout(form);
    layout->addWidget(incomingTemplates_, 1);
    for (QLineEdit* e : {edtDefaultIncoming, edtShortNameStart, edtShortNameEnd})
        connect(e, &QLineEdit::textChanged, this, [this] { Changed(); });
    return page;
}

// ---------------------------------------------------------------- filling

void TfrmSettings::Prepare(std::shared_ptr<IXMLProfileType> forProfile, FBConnection* dbConnection) {
    // Fills the dialog without showing it. The marks are cleared after the filling and before
    // isStart_ is released, so the next change is the user's. The profile must not be null,
    // because FillControls() dereferences it; the connection may be null.
    isStart_ = true;
    dbConnection_ = dbConnection;
    profile_ = std::move(forProfile);
    FillControls();
    changed_ = false;
    needMailReconect_ = false;
    isStart_ = false;
}

// Returns 1 when the dialog was accepted and 2 for every other way of closing it.
int TfrmSettings::ShowSettings(std::shared_ptr<IXMLProfileType> forProfile, FBConnection* dbConnection) {
    Prepare(std::move(forProfile), dbConnection);
    return exec() == QDialog::Accepted ? 1 : 2;
}

// Copies the profile into the widgets. It expects isStart_ to be set by the caller, since nearly
// each line here fires a change handler. The accounts and the gateways are set before the calls
// that read them.
void TfrmSettings::FillControls() {
    std::vector<std::string> users;
    // Without a connection, or without a dataset, the list stays empty and ReadSettings() works
    // with the profile alone. A dataset that was opened is handed back after the loop.
    if (dbConnection_) {
        OpenDatasetPtr ds = dbConnection_->GetUsersForExport();
        if (ds) {
            for (ds->First(); !ds->Eof(); ds->Next()) users.push_back(ds->FieldByName("email").AsString());
            dbConnection_->CloseAndReleaseDataset(ds);
        }
    }
    const SettingsValues v = ReadSettings(*profile_, users);
    cbbQueueHours->setEditText(Q(v.queueHours));
    // Text that is not a number gives 0, and the spin box limits the rest to its range of 0 to 72.
    sedStatusExpire->setValue(text::StrToIntDef(v.statusExpiryHours, 0));
    cbbLogLevel->setCurrentIndex(v.logLevelItem);
    chkStartWithWindows->setChecked(v.startWithWindows);
    edtServiceLogin->setText(Q(v.serviceLogin));
    edtServicePassword->setText(Q(v.servicePassword));
    edtSenderId->setText(Q(v.globalSenderId));
    chkUseProxy->setChecked(v.useProxy);
    edtProxyAddress->setText(Q(v.proxyAddress));
    edtProxyPort->setText(Q(v.proxyPort));
    edtProxyLogin->setText(Q(v.proxyLogin));
    edtProxyPassword->setText(Q(v.proxyPassword));
    sedScannerTime->setValue(v.scannerTime);
    (v.isNeedDeleteSms == 1 ? rbRemoveFromMailbox : rbMoveToFolder)->setChecked(true);
    edtSmsFolder->setText(Q(v.smsFolder));
    (v.processNonSmsMails == 1 ? rbMarkRead : rbLeaveUnread)->setChecked(true);
    chkNotifyEmail->setChecked(v.notifyByEmail);
    edtNotifyEmail->setText(Q(v.notifyEmail));
    chkNotifySms->setChecked(v.notifyBySms);
    edtNotifyPhone->setText(Q(v.notifyPhone));
    edtDefaultIncoming->setText(Q(v.defaultIncomingAddress));
    edtShortNameStart->setText(Q(v.shortNameStartTag));
    edtShortNameEnd->setText(Q(v.shortNameEndTag));
    edtReportEmail->setText(Q(v.reportEmail));
    cbbReportType->setCurrentIndex(v.reportPeriodType);
    chkUseUserFilter->setChecked(v.useUserFilter);
    lstReportUsers->clear();
    for (const auto& [email, checked] : v.reportUsers) {
        auto* item = new QListWidgetItem(Q(email), lstReportUsers);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        // A list item shows a box to tick only when it has a check state, so the unticked state is
        // set explicitly as well.
        item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
    }

    // The cache and groupWiseEditable_ come before ProviderChanged(), which fills the panel from
    // the one and enables the GroupWise fields by the other.
    cache_ = MailAccountCache(v.accounts);
    groupWiseEditable_ = v.groupWiseEditable;
    {
        // The signal is held back and the handler called by hand. It would not come at all if the
        // index stayed the same, and the panel has to be filled in that case too.
        const QSignalBlocker block(cbbChooseEmailProvider);
        cbbChooseEmailProvider->setCurrentIndex(v.providerItem);
    }
    ProviderChanged(cbbChooseEmailProvider->currentIndex());

    defaultGateway_ = v.defaultGateway;
    allGateways_ = v.allGateways;
    FillGatewayList();
    UpdateEnabling();

    cbbLanguage->clear();
    const std::vector<std::string> languages = TUtils::GetLanguages(applicationPath_);
    for (const std::string& l : languages) {
        cbbLanguage->addItem(Q(l));
        // The first item added becomes current by itself, so when no name equals the stored
        // language the first one stays selected. langChanged_ is cleared at the end, which marks
        // that selection as not made by the user.
        if (text::Trim(l) == v.language) cbbLanguage->setCurrentIndex(cbbLanguage->count() - 1);
    }
    // With no languages found there is nothing to choose, so the box is disabled.
    cbbLanguage->setEnabled(!languages.empty());
    langChanged_ = false;
}

// Rebuilds the list so that row i stands for gateways_[i]; naming, checking and choosing the
// default all depend on this shared index. Once checks have been asked for in this dialog, a
// refill starts them again for the new rows.
void TfrmSettings::FillGatewayList() {
    gateways_ = SplitGateways(allGateways_);
    lstGateways->clear();
    for (size_t i = 0; i < gateways_.size(); ++i) {
        const int index = static_cast<int>(i);
        QString text = Q(GetGatewayName(index));
        if (checkGatewaysAvailability_)
            text = Q(GatewayItemText(S(text), S(CheckGatewayAvailability(gateways_[i], index))));
        lstGateways->addItem(text);
    }
}

std::string TfrmSettings::GetGatewayName(int index) const {
    return console::GetGatewayName(gateways_, index, defaultGateway_);
}

// Derives the enabled state from the check boxes and radio buttons alone and sets no change mark,
// so it can be called at any time and more than once.
void TfrmSettings::UpdateEnabling() {
    const bool proxy = chkUseProxy->isChecked();
    for (QLineEdit* e : {edtProxyAddress, edtProxyPort, edtProxyLogin, edtProxyPassword}) e->setEnabled(proxy);
    edtSmsFolder->setEnabled(rbMoveToFolder->isChecked());
    edtNotifyEmail->setEnabled(chkNotifyEmail->isChecked());
    edtNotifyPhone->setEnabled(chkNotifySms->isChecked());
    lstReportUsers->setEnabled(chkUseUserFilter->isChecked());
}

// The common end of the change handlers. It does nothing while the program fills the widgets. The
// mail flag is added to the general one, so a later change without it does not take it back.
void TfrmSettings::Changed(bool mail) {
    if (isStart_) return;
    changed_ = true;
    if (mail) needMailReconect_ = true;
}

// ---------------------------------------------------------------- sections

int TfrmSettings::CurrentSection() const { return sections_->currentIndex(); }

// Switches the page, for the section buttons and for the constructor. A number outside 0 to 5 is
// ignored, before it could be used as an index.
void TfrmSettings::ShowSection(int section) {
    if (section < 0 || section >= 6) return;
    // The template being edited is stored before anything else is shown.
    deliveryTemplates_->StoreCurrent();
    incomingTemplates_->StoreCurrent();
    // The icon that opened the hint may be on the page that is about to disappear.
    gradHint_->hide();
    // A click has ticked the button already; a call from code has not.
    sectionButtons_[static_cast<size_t>(section)]->setChecked(true);
    sections_->setCurrentIndex(section);
    switch (section) {
        case ssProxy:
            if (chkUseProxy->isChecked())
                edtProxyAddress->setFocus();
            else
                chkUseProxy->setFocus();
            // An empty address is filled with the system's proxy when that one is enabled. The
            // "Use proxy" box is left as it is, so the values are offered but not switched on. A
            // filled address is not overwritten.
            if (edtProxyAddress->text().isEmpty()) {
                const TProxyData system = TUtils::GetProxyData();
                if (system.proxyEnabled) {
                    edtProxyAddress->setText(Q(system.proxyServer));
                    edtProxyPort->setText(QString::number(system.proxyPort));
                }
            }
            break;
        // The template file is read on the first visit to a template page, not when the dialog
        // opens.
        case ssDeliveryTemplates: OpenTemplates(deliveryTemplates_); break;
        case ssAdminNotifications:
            UpdateEnabling();
            Changed();
            break;
        case ssIncomingMessages: OpenTemplates(incomingTemplates_); break;
        default: break;
    }
}

// Both template sections load from this path and accept() saves to it, so the two share one file.
std::string TfrmSettings::TemplatesFile() const { return DeliveryTemplatesPath(applicationPath_); }

// Opens a section once; later calls return, which keeps edits that are in its model. isStart_ is
// put back to its former value rather than to false, so the method can also be used inside a
// filling.
void TfrmSettings::OpenTemplates(TemplateSection* section) {
    if (section->Opened()) return;
    const bool wasStart = isStart_;
    isStart_ = true;
    section->Open(TemplatesFile());
    isStart_ = wasStart;
    // Told after the section is built, so that the user sees behind the message what could be
    // read.
    if (section->Model().LoadFailed())
        Box(T("Templates"), Q(_("The reply templates could not be read completely: ") + section->Model().LoadError()), true);
}

// Asks about text that is still in the widgets. TemplatesEdited() below asks the models instead,
// and is therefore meaningful after StoreCurrent().
bool TfrmSettings::CurrentTemplateChanged() const {
    return deliveryTemplates_->CurrentChanged() || incomingTemplates_->CurrentChanged();
}

bool TfrmSettings::TemplatesEdited() const {
    return deliveryTemplates_->Model().Edited() || incomingTemplates_->Model().Edited();
}

// ---------------------------------------------------------------- gateways

QString TfrmSettings::CheckGatewayAvailability(const std::string& address, int index) {
    // Remembers that checks were asked for; from now on FillGatewayList() and RedrawGateway() show
    // the availability too. The method starts the check and returns the interim text at once,
    // without waiting for the answer.
    checkGatewaysAvailability_ = true;
    // Uses the proxy as it stands in the fields, so settings can be tried before they are saved.
    const CheckProxy proxy =
        GatewayCheckProxy(chkUseProxy->isChecked(), S(edtProxyAddress->text()), S(edtProxyPort->text()),
                          S(edtProxyLogin->text()), S(edtProxyPassword->text()));
    // The answer may come after the dialog is gone. The guarded pointer becomes null then, and it
    // is tested inside the queued call, in the thread where the dialog lives and is destroyed.
    QPointer<TfrmSettings> self(this);
    GatewayChecks::Process().Start(index, address, proxy, [self](int i, bool available) {
        QCoreApplication* app = QCoreApplication::instance();
        // There may be no application object left while the program ends, and then there is nobody
        // to hand the answer to.
        if (!app) return;
        QMetaObject::invokeMethod(
            app,
            [self, i, available] {
                if (self) self->GatewayChecked(i, available);
            },
            Qt::QueuedConnection);
    });
    return T("checking...");
}

// Puts the result of a check into its row. The list may have been refilled since the check began,
// so a row that no longer exists is passed over.
void TfrmSettings::GatewayChecked(int index, bool available) {
    QListWidgetItem* item = lstGateways->item(index);
    if (!item) return;
    item->setText(Q(GatewayItemText(GetGatewayName(index), available ? _("Available") : _("Not available"))));
}

// Starts a check for every row. The wait cursor covers the starting and not the answers. Override
// cursors are stacked, so the restore has to match the set.
void TfrmSettings::CheckGateways() {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (int i = 0; i < lstGateways->count(); ++i)
        lstGateways->item(i)->setText(
            Q(GatewayItemText(GetGatewayName(i), S(CheckGatewayAvailability(gateways_[static_cast<size_t>(i)], i)))));
    QApplication::restoreOverrideCursor();
}

// Writes one row again after its name has changed, as GetGatewayName() takes the default gateway
// into account. If checks are in use, the row gets a new one, because its old result is
// overwritten.
void TfrmSettings::RedrawGateway(int index) {
    QListWidgetItem* item = lstGateways->item(index);
    if (!item) return;
    QString text = Q(GetGatewayName(index));
    if (checkGatewaysAvailability_)
        text = Q(GatewayItemText(S(text), S(CheckGatewayAvailability(gateways_[static_cast<size_t>(index)], index))));
    item->setText(text);
}

// Makes the selected gateway the default. The list allows several selected rows; the topmost one
// is taken.
void TfrmSettings::SetDefaultGateway() {
    int chosen = -1;
    for (int i = 0; i < lstGateways->count(); ++i)
        if (lstGateways->item(i)->isSelected()) {
            chosen = i;
            break;
        }
    if (chosen < 0) return;
    const std::string address = gateways_[static_cast<size_t>(chosen)];
    // An empty default stands for the first gateway, so choosing row 0 then changes nothing.
    const bool isDefault = address == defaultGateway_ || (chosen == 0 && defaultGateway_.empty());
    if (isDefault) return;
    // Finds the row that loses the mark. With three gateways and an empty default, choosing row 2
    // gives former 0, and rows 2 and 0 are redrawn. It stays -1 when the old default is not in the
    // list.
    int former = -1;
    if (defaultGateway_.empty()) {
        former = 0;
    } else {
        for (size_t i = 0; i < gateways_.size(); ++i)
            if (gateways_[i] == defaultGateway_) {
                former = static_cast<int>(i);
                break;
            }
    }
    // Set before the redraws, since the row names are made from it.
    defaultGateway_ = address;
    RedrawGateway(chosen);
    if (former >= 0 && former != chosen) RedrawGateway(former);
    changed_ = true;
}

// ---------------------------------------------------------------- mail accounts

AccountPanel TfrmSettings::ShownPanel() const {
    // Reads the fields of the provider shown now, so it has to be called before shownProvider_
    // changes. Gmail has just the address on its panel; SignInToGoogle() gives the refresh token
    // to the cache directly. Without a provider the result is an empty panel.
    AccountPanel p;
    switch (shownProvider_) {
        case kGroupWiseKind:
            p.login = S(edtGwLogin->text());
            p.password = S(edtGwPassword->text());
            p.domain = S(edtGwDomain->text());
            p.port = S(edtGwPort->text());
            break;
        case kGmailKind:
            p.login = S(edtGmailLogin->text());
            break;
        case kImapKind:
            p.login = S(edtImapLogin->text());
            p.password = S(edtImapPassword->text());
            p.domain = S(edtImapDomain->text());
            p.port = S(edtImapPort->text());
            p.useSsl = chkImapSsl->isChecked();
            p.smtpLogin = S(edtSmtpLogin->text());
            p.smtpPassword = S(edtSmtpPassword->text());
            p.smtpDomain = S(edtSmtpDomain->text());
            p.smtpPort = S(edtSmtpPort->text());
            p.smtpUseSsl = chkSmtpSsl->isChecked();
            break;
        case kExchangeKind:
            p.login = S(edtExchangeLogin->text());
            p.password = S(edtExchangePassword->text());
            p.url = S(edtExchangeUrl->text());
            break;
        default: break;
    }
    return p;
}

// Fills the fields of one provider from the cache. isStart_ is raised for the time and then
// restored, because the method runs both inside FillControls() and on the user's change of
// provider.
void TfrmSettings::ShowPanel(int kind) {
    const bool wasStart = isStart_;
    isStart_ = true;
    const AccountPanel p = cache_.Panel(kind);
    switch (kind) {
        case kGroupWiseKind:
            edtGwLogin->setText(Q(p.login));
            edtGwPassword->setText(Q(p.password));
            edtGwDomain->setText(Q(p.domain));
            edtGwPort->setText(Q(p.port));
            break;
        case kGmailKind: edtGmailLogin->setText(Q(p.login)); break;
        case kImapKind:
            edtImapLogin->setText(Q(p.login));
            edtImapPassword->setText(Q(p.password));
            edtImapDomain->setText(Q(p.domain));
            edtImapPort->setText(Q(p.port));
            chkImapSsl->setChecked(p.useSsl);
            edtSmtpLogin->setText(Q(p.smtpLogin));
            edtSmtpPassword->setText(Q(p.smtpPassword));
            edtSmtpDomain->setText(Q(p.smtpDomain));
            edtSmtpPort->setText(Q(p.smtpPort));
            chkSmtpSsl->setChecked(p.smtpUseSsl);
            break;
        case kExchangeKind:
            edtExchangeLogin->setText(Q(p.login));
            edtExchangePassword->setText(Q(p.password));
            edtExchangeUrl->setText(Q(p.url));
            break;
        default: break;
    }
    isStart_ = wasStart;
}

// Changes the provider in a fixed order: keep the old panel, switch, fill the new one. Text typed
// for one provider thus survives a look at another.
void TfrmSettings::ProviderChanged(int item) {
    // The panel shown so far keeps what was typed in it.
    if (shownProvider_ != 0) cache_.Store(shownProvider_, ShownPanel());
    // Item 2 gives kind 3, which is shown on panel 2. With no item chosen the index is -1 and the
    // kind 0, which means no provider: the panels are hidden and nothing is stored for it.
    const int kind = item + 1;
    shownProvider_ = kind >= kGroupWiseKind && kind <= kExchangeKind ? kind : 0;
    providerPanels->setVisible(shownProvider_ != 0);
    if (shownProvider_ != 0) providerPanels->setCurrentIndex(shownProvider_ - 1);
    ShowPanel(shownProvider_);
    if (shownProvider_ == kGroupWiseKind) {
        for (QLineEdit* e : {edtGwDomain, edtGwLogin, edtGwPassword, edtGwPort}) e->setEnabled(groupWiseEditable_);
        if (!groupWiseEditable_)
            Box(T("Error"), T("GroupWise is not available on Linux. GroupWise mailboxes are reached with the "
                              "IMAP4/SMTP connection, which GroupWise serves."),
                true);
    }
    // Has no effect while the controls are being filled.
    Changed(true);
}

// Lets ExchangeUrlHelper() adjust the address while it is typed. The busy flag keeps a change made
// by this method from starting it again.
void TfrmSettings::ExchangeUrlChanged() {
    if (urlHelperBusy_) return;
    urlHelperBusy_ = true;
    // Applied again to its own changes until the text settles.
    std::string text = S(edtExchangeUrl->text());
    int caret = edtExchangeUrl->cursorPosition();
    ExchangeUrlEdit edit = ExchangeUrlHelper(text, caret);
    ExchangeUrlEdit last = edit;
    // The helper's result is fed back with the cursor at the end of its selection, so start 8 and
    // length 5 give position 13. The loop ends when the helper changes nothing more, and after
    // four rounds at the latest, so two rules that undo each other can't hang it. last keeps the
    // latest result that made a change.
    for (int round = 0; round < 4 && edit.changed; ++round) {
        last = edit;
        edit = ExchangeUrlHelper(edit.text, edit.selectionStart + edit.selectionLength);
        if (!edit.changed) break;
    }
    if (edit.changed) last = edit;
    // setText() moves the cursor to the end, so it is skipped when the text is the same. The
    // selection or cursor is set after it for the same reason.
    if (last.text != text) edtExchangeUrl->setText(Q(last.text));
    if (last.selectionLength > 0)
        edtExchangeUrl->setSelection(last.selectionStart, last.selectionLength);
    else if (last.text != text || last.selectionStart != caret)
        edtExchangeUrl->setCursorPosition(last.selectionStart);
    urlHelperBusy_ = false;
    Changed(true);
}

// Runs the supplied sign-in with the proxy typed in the fields. An exception is logged and counts
// as not signed in, so the account stays as it was.
void TfrmSettings::SignInToGoogle() {
    if (!signIn_) return;
    GoogleSignInRequest request;
    request.useProxy = chkUseProxy->isChecked();
    request.proxyAddress = edtProxyAddress->text();
    request.proxyPort = edtProxyPort->text();
    request.proxyLogin = edtProxyLogin->text();
    request.proxyPassword = edtProxyPassword->text();
    GoogleSignInResult result;
    bool ok = false;
    try {
        ok = signIn_(this, request, result);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Google sign-in: ") + e.what(), llError);
    }
    if (ok) {
        // This field has no change handler, so both marks are set by hand below. The token has no
        // field at all and goes into the cache together with the address.
        edtGmailLogin->setText(result.userEmail);
        cache_.SetGmail(S(result.userEmail), S(result.refreshToken));
        changed_ = true;
        needMailReconect_ = true;
    }
    // The sign-in may have set the process's proxy: back to the profile's.
    try {
        // Taken from the profile and not from the fields, because proxy values that are not saved
        // yet must not stay in force. This also runs after a failed sign-in.
        auto server = profile_->Get_Server();
        mail::TWindowsInternetSettings::SetProxyForCurrentProcess(server->Get_Proxy_Address(), std::to_string(server->Get_Proxy_Port()),
                                  server->Get_Use_Proxy() != 0);
    } catch (const std::exception& e) {
        ProgramLogMessage(std::string("Cannot set the proxy of the console: ") + e.what(), llError);
    }
}

// ---------------------------------------------------------------- OK, export, import

SettingsValues TfrmSettings::Values() {
    // Collects the widgets into one value for Validate() and WriteSettings(). Nothing is checked
    // here. The gateways come from the members, since the list rows also contain names and check
    // results.
    SettingsValues v;
    v.queueHours = S(cbbQueueHours->currentText());
    v.statusExpiryHours = S(sedStatusExpire->cleanText());
    v.logLevelItem = cbbLogLevel->currentIndex();
    v.language = S(cbbLanguage->currentText());
    v.languageChanged = langChanged_;
    v.startWithWindows = chkStartWithWindows->isChecked();
    v.serviceLogin = S(edtServiceLogin->text());
    v.servicePassword = S(edtServicePassword->text());
    v.globalSenderId = S(edtSenderId->text());
    v.allGateways = allGateways_;
    v.defaultGateway = defaultGateway_;
    v.useProxy = chkUseProxy->isChecked();
    v.proxyAddress = S(edtProxyAddress->text());
    v.proxyPort = S(edtProxyPort->text());
    v.proxyLogin = S(edtProxyLogin->text());
    v.proxyPassword = S(edtProxyPassword->text());
    v.scannerTime = sedScannerTime->value();
    v.isNeedDeleteSms = rbRemoveFromMailbox->isChecked() ? 1 : 0;
    v.smsFolder = S(edtSmsFolder->text());
    v.processNonSmsMails = rbMarkRead->isChecked() ? 1 : 0;
    v.providerItem = cbbChooseEmailProvider->currentIndex();
    // The panel on screen is in the cache only after a change of provider or when the provider box
    // got the focus. Storing it here adds what was typed last; without it Accounts() could return
    // older values.
    if (shownProvider_ != 0) cache_.Store(shownProvider_, ShownPanel());
    v.accounts = cache_.Accounts();
    v.groupWiseEditable = groupWiseEditable_;
    v.notifyByEmail = chkNotifyEmail->isChecked();
    v.notifyEmail = S(edtNotifyEmail->text());
    v.notifyBySms = chkNotifySms->isChecked();
    v.notifyPhone = S(edtNotifyPhone->text());
    v.reportEmail = S(edtReportEmail->text());
    v.reportPeriodType = cbbReportType->currentIndex();
    v.useUserFilter = chkUseUserFilter->isChecked();
    for (int i = 0; i < lstReportUsers->count(); ++i)
        v.reportUsers.emplace_back(S(lstReportUsers->item(i)->text()), lstReportUsers->item(i)->checkState() == Qt::Checked);
    v.defaultIncomingAddress = S(edtDefaultIncoming->text());
    v.shortNameStartTag = S(edtShortNameStart->text());
    v.shortNameEndTag = S(edtShortNameEnd->text());
    return v;
}

void TfrmSettings::accept() {
    // A name still being typed is committed first (or dropped when empty), as a tab change does.
    for (TemplateSection* section : {deliveryTemplates_, incomingTemplates_}) {
        // Each section is settled on its own. A refused name ends the whole method, with the
        // dialog still open and the name field ready for a correction.
        if (!section->InNewTemplateMode()) continue;
        if (section->NewName()->text().trimmed().isEmpty())
            section->CancelNewTemplate();
        else if (!section->CommitNewTemplate())
            return;
    }
    deliveryTemplates_->StoreCurrent();
    incomingTemplates_->StoreCurrent();
    const SettingsValues v = Values();
    // The values are checked before anything is written. An error leaves both files untouched and
    // the dialog open.
    if (const std::optional<SettingsError> error = Validate(v)) {
        Box(Q(error->caption), Q(error->text), true);
        return;
    }
    // The templates go first: when their file cannot be written, nothing is.
    if (TemplatesEdited()) {
        // A page that was not visited has loaded nothing, so null is passed in place of its empty
        // model.
        const TemplateEditorModel* delivery = deliveryTemplates_->Opened() ? &deliveryTemplates_->Model() : nullptr;
        const TemplateEditorModel* incoming = incomingTemplates_->Opened() ? &incomingTemplates_->Model() : nullptr;
        std::string error;
        // The first attempt passes false. If the file could not be read completely, the user is
        // asked, and a Yes repeats the call with true.
        TemplateSaveResult r = SaveReplyTemplates(TemplatesFile(), delivery, incoming, false, error);
        if (r == TemplateSaveResult::SourceIncomplete &&
            Ask(T("Templates"), Q(_("The reply templates file could not be read completely (") + error +
                                  _("). Saving replaces it with the templates shown here. Save anyway?"))))
            r = SaveReplyTemplates(TemplatesFile(), delivery, incoming, true, error);
        if (r == TemplateSaveResult::Failed) {
            Box(T("Templates"), Q(SaveFailureText(TemplatesFile(), _("Cannot save the reply templates: ") + error)),
                true);
            return;
        }
    }
    // An exception from the writing is shown and the dialog stays open, so the input can be
    // corrected and confirmed again.
    try {
        WriteSettings(v, *profile_);
    } catch (const std::exception& e) {
        Box(T("input invalid"), Q(e.what()), true);
        return;
    }
    QDialog::accept();
}

// QDialog calls this for accepting and for rejecting, so the gateway checks are detached and the
// hint is hidden in one place however the dialog is closed.
void TfrmSettings::done(int result) {
    GatewayChecks::Process().DetachAll();
    gradHint_->hide();
    QDialog::done(result);
}

// Writes the profile object as it is. Changes that are still in the widgets are not in the file,
// because they reach the profile through accept().
bool TfrmSettings::ExportTo(const std::string& fileName) {
    try {
        ExportProfile(*profile_, fileName);
        return true;
    } catch (const std::exception& e) {
        Box(T("Error"), Q(e.what()), true);
        return false;
    }
}

// Replaces the profile of this dialog with the one from the file and fills the widgets again. The
// import gets the path of the present profile. On a failure the old profile and the widgets stay
// as they were.
bool TfrmSettings::ImportFrom(const std::string& fileName) {
    std::shared_ptr<IXMLProfileType> imported;
    try {
        imported = ImportProfile(fileName, profile_->Get_Path());
    } catch (const std::exception& e) {
        Box(T("Error"), Q(e.what()), true);
        return false;
    }
    profile_ = imported;
    isStart_ = true;
    // Otherwise ProviderChanged() would store the old panel's text into the new cache, and the
    // imported account of that provider would be lost.
    shownProvider_ = 0;
    FillControls();
    isStart_ = false;
    // The filling ran with isStart_ set and marked nothing, so the import itself is marked as a
    // change here, including the mail accounts.
    changed_ = true;
    needMailReconect_ = true;
    return true;
}

// ---------------------------------------------------------------- boxes and keys

void TfrmSettings::Box(const QString& caption, const QString& text, bool error) {
    // Messages are recorded before the test for quiet mode, so with quietBoxes_ set they can still
    // be read from boxes_ although no window opens.
    boxes_.emplace_back(S(caption), S(text));
    if (quietBoxes_) return;
    if (error)
        QMessageBox::critical(this, caption, text);
    else
        QMessageBox::information(this, caption, text);
}

bool TfrmSettings::Ask(const QString& caption, const QString& text) {
    // Recorded like a message. In quiet mode the preset quietAnswer_ is returned; otherwise
    // closing the box without choosing Yes counts as No.
    boxes_.emplace_back(S(caption), S(text));
    if (quietBoxes_) return quietAnswer_;
    return QMessageBox::question(this, caption, text, QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
}

// Serves the digit fields, the help icons, the folder field and the provider box. Apart from
// refused keys, the events go on to the base class, so the widgets behave as usual.
bool TfrmSettings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress && watched->property("digitsOnly").toBool()) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString t = key->text();
        const bool clipboard = key->matches(QKeySequence::Copy) || key->matches(QKeySequence::Paste) ||
                               key->matches(QKeySequence::Cut);
        const bool typed = !t.isEmpty() && t.at(0).isPrint();
        // "7" passes and "a" is swallowed. Backspace and the arrows pass because their text is
        // empty or not printable, and the clipboard shortcuts are let through by name. The
        // comparison admits 0 to 9 and not the digits of other scripts.
        if (typed && !clipboard && !(t.size() == 1 && t.at(0) >= QLatin1Char('0') && t.at(0) <= QLatin1Char('9')))
            return true;
    }
    if (auto* icon = qobject_cast<TMultiImageButton*>(watched)) {
        if (event->type() == QEvent::Enter) gradHint_->ShowHint(icon->property("hint").toString());
        if (event->type() == QEvent::Leave) gradHint_->hide();
    }
    // Going into the folder field means that mails are to be moved, so the matching option is
    // chosen.
    if (watched == edtSmsFolder && event->type() == QEvent::FocusIn && !rbMoveToFolder->isChecked())
        rbMoveToFolder->setChecked(true);
    // A disabled field can't take the focus, so the case above does not occur for it. The click is
    // still seen by the filter; choosing the option enables the field through UpdateEnabling().
    if (watched == edtSmsFolder && event->type() == QEvent::MouseButtonPress && !edtSmsFolder->isEnabled())
        rbMoveToFolder->setChecked(true);
    // Saves the typed account before the user picks another provider.
    if (watched == cbbChooseEmailProvider && event->type() == QEvent::FocusIn && shownProvider_ != 0)
        cache_.Store(shownProvider_, ShownPanel());
    return QDialog::eventFilter(watched, event);
}

}  // namespace talvo::console
