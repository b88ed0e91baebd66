// Prints the operator's help sheet (HTML) to PDF:
//   corvane-help-sheet docs/help-sheet.html "CORVANE HELP SHEET.pdf"
// Runs at build time, so it needs no display: it uses the offscreen platform unless told otherwise.
#include <QAbstractTextDocumentLayout>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>
#include <cstdio>

int main(int argc, char *argv[]) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SHEET.html OUTPUT.pdf\n", argv[0]);
        return 2;
    }

    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(source.errorString()));
        return 1;
    }
    const QString html = QString::fromUtf8(source.readAll());

    const QString outPath = QString::fromLocal8Bit(argv[2]);
    QPdfWriter writer(outPath);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setPageMargins(QMarginsF(16, 14, 16, 14), QPageLayout::Millimeter);
    writer.setResolution(300);
    writer.setTitle(QStringLiteral("Corvane help sheet"));
    writer.setCreator(QStringLiteral("Corvane"));

    // Laid out for the writer itself, page by page, so that point sizes come out as written
    // and no page numbers are added.
    QTextDocument doc;
    doc.documentLayout()->setPaintDevice(&writer);
    doc.setDocumentMargin(0);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPointSizeF(9.5);
    doc.setDefaultFont(font);
    doc.setHtml(html);
    const QSizeF page(writer.width(), writer.height());
    doc.setPageSize(page);

    QPainter painter;
    if (!painter.begin(&writer)) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    const int pages = doc.pageCount();
    for (int i = 0; i < pages; ++i) {
        if (i > 0)
            writer.newPage();
        painter.save();
        const QRectF area(QPointF(0, i * page.height()), page);
        painter.translate(0, -area.top());
        painter.setClipRect(area);
        QAbstractTextDocumentLayout::PaintContext context;
        context.clip = area;
        context.palette.setColor(QPalette::Text, Qt::black);
        doc.documentLayout()->draw(&painter, context);
        painter.restore();
    }
    if (!painter.end()) {
        std::fprintf(stderr, "%s: cannot write\n", argv[2]);
        return 1;
    }
    std::printf("%s: %d page(s)\n", argv[2], pages);
    return 0;
}
