// Lays out one Markdown help document into a PDF (A4, numbered pages).
//   talvo-helppdf SOURCE.md OUTPUT.pdf
// Runs at build time on the offscreen platform, so it needs no display.
#include <QColor>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QSaveFile>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>

#include <cstdio>
#include <cstdlib>

namespace {

// The Markdown reader leaves tables cramped and code flush with the text: give
// tables the page width and padding, code blocks a shaded box, paragraphs air.
void Dress(QTextDocument& doc) {
    for (QTextFrame* frame : doc.rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        if (!table) continue;
        QTextTableFormat f = table->format();
        f.setWidth(QTextLength(QTextLength::PercentageLength, 100));
        f.setCellPadding(4);
        f.setCellSpacing(0);
        f.setBorder(1);
        f.setBorderBrush(QColor(0x99, 0x99, 0x99));
        f.setBorderCollapse(false);
        f.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
        f.setTopMargin(4);
        f.setBottomMargin(8);
        table->setFormat(f);
    }
    QTextCursor cursor(&doc);
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QTextBlockFormat f = block.blockFormat();
        if (f.hasProperty(QTextFormat::BlockCodeFence) || f.hasProperty(QTextFormat::BlockCodeLanguage)) {
            f.setBackground(QColor(0xf0, 0xf0, 0xf0));
            f.setNonBreakableLines(false);  // long lines wrap instead of leaving the page
            f.setLeftMargin(8);
            f.setTopMargin(0);
            f.setBottomMargin(0);
            const QTextBlock next = block.next();
            if (!next.isValid() || !next.blockFormat().hasProperty(QTextFormat::BlockCodeFence))
                f.setBottomMargin(8);
        } else if (f.headingLevel() > 0) {
            f.setTopMargin(f.headingLevel() == 1 ? 0 : 12);
            f.setBottomMargin(4);
        } else if (!block.textList()) {
            f.setBottomMargin(5);
        }
        cursor.setPosition(block.position());
        cursor.setBlockFormat(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: talvo-helppdf SOURCE.md OUTPUT.pdf\n");
        return 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // A build has no session: Qt's note about the missing runtime folder is noise there.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"))) return;
        std::fprintf(stderr, "talvo-helppdf: %s\n", qPrintable(message));
        if (type == QtFatalMsg) std::abort();
    });
    QGuiApplication app(argc, argv);

    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "talvo-helppdf: cannot read %s\n", argv[1]);
        return 1;
    }
    const QString markdown = QString::fromUtf8(source.readAll());

    QTextDocument doc;
    QFont body(QStringLiteral("DejaVu Sans"));
    body.setPointSizeF(10);
    doc.setDefaultFont(body);
    doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    Dress(doc);
    // The first heading is the document's title.
    const QString title = markdown.section(QLatin1Char('\n'), 0, 0).remove(QLatin1Char('#')).trimmed();
    doc.setMetaInformation(QTextDocument::DocumentTitle, title);

    // Written beside the target first, so a failed run leaves no half document.
    QSaveFile out(QString::fromLocal8Bit(argv[2]));
    if (!out.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "talvo-helppdf: cannot write %s\n", argv[2]);
        return 1;
    }
    {
        QPdfWriter pdf(&out);
        pdf.setTitle(title);
        pdf.setCreator(QStringLiteral("TalvoSMS"));
        pdf.setResolution(300);
        pdf.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                      QMarginsF(18, 16, 18, 16), QPageLayout::Millimeter));
        doc.print(&pdf);
    }
    if (!out.commit()) {
        std::fprintf(stderr, "talvo-helppdf: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
