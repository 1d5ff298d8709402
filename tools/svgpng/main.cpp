// Draws an SVG picture as PNG images, one per size, for the icon theme's
// fixed-size folders. Used by the build:
//   morvane-svgpng <picture.svg> <out-folder> <size>...
// writes <out-folder>/<size>x<size>.png for each size. With --ico it writes
// one Windows icon file holding every size instead (scripts/windows-icon.sh):
//   morvane-svgpng --ico <picture.svg> <out.ico> <size>...
// Exit code 1 when the picture cannot be read or an image cannot be written.

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QtEndian>

#include <cstdio>

namespace {

QByteArray pngOf(QSvgRenderer &picture, int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    picture.render(&painter);
    painter.end();
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

template<typename T>
void append(QByteArray &out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

// An icon file: a directory of the images, then each image as PNG data
// (which Windows reads at every size since Vista). A width or height of 256
// is written as 0.
QByteArray iconFile(const QList<QPair<int, QByteArray>> &images)
{
    QByteArray out;
    append<quint16>(out, 0);   // reserved
    append<quint16>(out, 1);   // an icon
    append<quint16>(out, quint16(images.size()));
    quint32 offset = quint32(6 + 16 * images.size());
    for (const auto &[size, png] : images) {
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(size >= 256 ? 0 : size));
        out.append(char(0));          // no palette
        out.append(char(0));          // reserved
        append<quint16>(out, 1);      // colour planes
        append<quint16>(out, 32);     // bits per pixel
        append<quint32>(out, quint32(png.size()));
        append<quint32>(out, offset);
        offset += quint32(png.size());
    }
    for (const auto &image : images)
        out.append(image.second);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const bool ico = argc > 1 && qstrcmp(argv[1], "--ico") == 0;
    const int first = ico ? 2 : 1;
    if (argc < first + 3) {
        std::fprintf(stderr, "usage: %s picture.svg out-folder size...\n"
                             "       %s --ico picture.svg out.ico size...\n", argv[0], argv[0]);
        return 1;
    }
    QSvgRenderer picture{QString::fromLocal8Bit(argv[first])};
    if (!picture.isValid()) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[first]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[first + 1]);
    QList<QPair<int, QByteArray>> images;
    for (int i = first + 2; i < argc; ++i) {
        bool ok = false;
        const int size = QString::fromLatin1(argv[i]).toInt(&ok);
        if (!ok || size < 1 || size > (ico ? 256 : 4096)) {
            std::fprintf(stderr, "%s: not a size: %s\n", argv[0], argv[i]);
            return 1;
        }
        const QByteArray png = pngOf(picture, size);
        if (ico) {
            images.append({size, png});
            continue;
        }
        QFile file(out + QStringLiteral("/%1x%1.png").arg(size));
        if (png.isEmpty() || !file.open(QIODevice::WriteOnly) || file.write(png) != png.size()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(file.fileName()));
            return 1;
        }
    }
    if (ico) {
        QFile file(out);
        const QByteArray bytes = iconFile(images);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], qPrintable(out));
            return 1;
        }
    }
    return 0;
}
