#include "app/media/picture_check.h"

#include <turbojpeg.h>

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <vector>

#include "app/media/media_core.h"
#include "app/media/qt_pool.h"

namespace app::media {

namespace {

const char* const DAMAGED = "图片数据不完整或已损坏";

// Qt's JPEG reader fills a cut-off JPEG with grey and calls it read; the
// decoder is asked to stop at the first warning instead. At an eighth of the
// size it still walks every coded block, and needs little memory.
std::optional<std::string> jpeg_problem(QFile& file) {
    if (!file.seek(0)) return DAMAGED;
    const QByteArray bytes = file.readAll();
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto size = static_cast<unsigned long>(bytes.size());
    tjhandle handle = tjInitDecompress();
    if (!handle) return DAMAGED;
    struct Release {
        tjhandle h;
        ~Release() { tjDestroy(h); }
    } release{handle};
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) != 0) return DAMAGED;
    tjscalingfactor eighth{1, 1};
    int count = 0;
    if (const tjscalingfactor* factors = tjGetScalingFactors(&count))
        for (int i = 0; i < count; ++i)
            if (factors[i].num * 8 == factors[i].denom) eighth = factors[i];
    const int w = TJSCALED(width, eighth), h = TJSCALED(height, eighth);
    const int pixel_format = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK ? TJPF_CMYK : TJPF_RGB;
    std::vector<unsigned char> out(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                                   static_cast<std::size_t>(tjPixelSize[pixel_format]));
    if (tjDecompress2(handle, data, size, out.data(), w, 0, h, pixel_format, TJFLAG_STOPONWARNING) != 0) return DAMAGED;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> picture_problem(const stdfs::path& path) {
    join_qt_pool_at_exit();
    QFile file(QString::fromStdString(path.string()));
    if (!file.open(QIODevice::ReadOnly)) return "文件无法读取";
    if (file.size() == 0) return "文件是空的";
    const QByteArray format = QImageReader::imageFormat(&file);
    if (format != "png" && format != "jpeg" && format != "webp") return "内容不是 PNG、JPEG 或 WebP 图片";
    QImageReader reader(&file, format);
    // The header alone first: a huge canvas is refused before it is decoded.
    const QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return DAMAGED;
    if (size.width() > PICTURE_MAX_SIDE || size.height() > PICTURE_MAX_SIDE) {
        return "图片为 " + std::to_string(size.width()) + "×" + std::to_string(size.height()) +
               " 像素，超过图片与视频服务可接受的每边 " + std::to_string(PICTURE_MAX_SIDE) + " 像素";
    }
    if (format == "jpeg") return jpeg_problem(file);
    QImage image;
    if (!reader.read(&image) || image.isNull()) return DAMAGED;
    return std::nullopt;
}

void check_returned_picture(const stdfs::path& side) {
    if (const auto problem = picture_problem(side)) throw MediaError(RETURNED_PICTURE_UNREADABLE + *problem);
}

}  // namespace app::media
