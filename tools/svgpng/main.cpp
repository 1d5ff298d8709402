// Draws an SVG picture as PNG images, one per size, for the icon theme's
// fixed-size folders. Used by the build:
//   morvane-svgpng <picture.svg> <out-folder> <size>...
// writes <out-folder>/<size>x<size>.png for each size. Exit code 1 when the
// picture cannot be read or an image cannot be written.

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s picture.svg out-folder size...\n", argv[0]);
        return 1;
    }
    QSvgRenderer picture{QString::fromLocal8Bit(argv[1])};
    if (!picture.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    for (int i = 3; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > 4096) {
            std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[i]);
            return 1;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        picture.render(&painter);
        painter.end();
        const QString file = folder + QStringLiteral("/%1x%1.png").arg(size);
        if (!image.save(file, "PNG")) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file));
            return 1;
        }
    }
    return 0;
}
